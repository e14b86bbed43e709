#!/usr/bin/env python3
"""A small HTTPS server on loopback for the client's self-update tests.

It listens on three ports of 127.0.0.1: one speaking TLS with the given certificate, one speaking
plain HTTP (so that a test can tell whether anything at all was sent there), and an HTTP proxy
that only tunnels (CONNECT), as clients of https URLs use it. Once all listen, it writes
"<https port> <plain port> <proxy port>" to the --ready file. It runs until it is stopped or
its parent, the test whose process ID --parent gives, has gone.

Every request is appended to the --log file as one line, the method, a space, the path and
then, for each request header, a tab, the lowercase name, ": " and the value:
    HEAD /build\thost: 127.0.0.1:41234\taccept: */*
The proxy logs the tunnels it is asked for the same way, with the target as the path:
    CONNECT 127.0.0.1:41234\thost: 127.0.0.1:41234

Answers come from the --routes file, a JSON object read again for every request, so a test can
change it between runs. It maps a path to a route; an unknown path is answered with 404.
A route's keys, all optional:
    status       the status code (200)
    get_status   the status code for GET only (status)
    headers      [[name, value], ...] sent as they are; a value's characters U+0000 to U+00FF
                 become single bytes, so a test can send any byte
    body_size    a body of that many bytes of a repeating pattern (for GET)
    body_file    a body read from this file (for GET)
    send_length  whether to send Content-Length with the body's size, for HEAD as for GET (true)
    truncate_to  send only this many bytes of the body, then close the connection
    remove_on_head  a file to delete when a HEAD request arrives, before answering it
Responses are HTTP/1.0, so a body without Content-Length ends when the connection closes.
"""

import argparse
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

CHUNK = 64 * 1024
PATTERN = bytes(range(256)) * (CHUNK // 256)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        pass  # requests go to the --log file instead

    def do_HEAD(self):
        self.answer(send_body=False)

    def do_GET(self):
        self.answer(send_body=True)

    def answer(self, send_body):
        self.server.record(self.command, self.path, self.headers.items())
        with open(self.server.routes_path, encoding="utf-8") as routes_file:
            route = json.load(routes_file).get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        if self.command == "HEAD" and "remove_on_head" in route:
            os.remove(route["remove_on_head"])
        status = route.get("status", 200)
        if send_body:
            status = route.get("get_status", status)
        body_size, body_file = body_of(route)
        self.send_response(status)
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        if route.get("send_length", True):
            self.send_header("Content-Length", str(body_size))
        self.end_headers()
        if not send_body:
            return
        to_send = min(body_size, route.get("truncate_to", body_size))
        try:
            write_body(self.wfile, to_send, body_file)
        except OSError:
            pass  # the client stopped reading, which some tests expect


def body_of(route):
    if "body_file" in route:
        return os.path.getsize(route["body_file"]), route["body_file"]
    return route.get("body_size", 0), None


def write_body(out, size, body_file):
    if body_file is not None:
        with open(body_file, "rb") as source:
            out.write(source.read(size))
        return
    while size > 0:
        piece = PATTERN[: min(size, CHUNK)]
        out.write(piece)
        size -= len(piece)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, tls_context, routes_path, log):
        super().__init__(("127.0.0.1", 0), Handler)
        self.tls_context = tls_context
        self.routes_path = routes_path
        self.log = log

    def record(self, method, path, headers):
        line = method + " " + path
        for name, value in headers:
            line += "\t" + name.lower() + ": " + value
        self.log(line)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread.
        if self.tls_context is not None:
            request = self.tls_context.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        print("connection from %s:%d: %s" % (client_address + (sys.exc_info()[1],)),
              file=sys.stderr, flush=True)


class ProxyHandler(socketserver.StreamRequestHandler):
    """One proxy connection: a CONNECT request, then the tunnel to its target."""

    def handle(self):
        request_line = self.rfile.readline().decode("latin-1").rstrip("\r\n")
        headers = []
        while True:
            line = self.rfile.readline().decode("latin-1").rstrip("\r\n")
            if not line:
                break
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))
        method, target = (request_line.split(" ") + ["", ""])[:2]
        self.server.record(method, target, headers)
        if method != "CONNECT":
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = target.rpartition(":")
        with socket.create_connection((host, int(port))) as upstream:
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            back = threading.Thread(target=pump, args=(upstream.recv, self.connection), daemon=True)
            back.start()
            pump(self.rfile.read1, upstream)
            back.join()


def pump(read, destination):
    """Copies what `read` gives to the socket `destination` until the end of the stream."""
    try:
        while True:
            data = read(CHUNK)
            if not data:
                break
            destination.sendall(data)
        destination.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class Proxy(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True

    def __init__(self, record):
        super().__init__(("127.0.0.1", 0), ProxyHandler)
        self.record = record


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--parent", type=int, required=True,
                        help="the process ID of the test; the server ends when it has gone")
    args = parser.parse_args()

    log_lock = threading.Lock()

    def log(line):
        with log_lock, open(args.log, "a", encoding="utf-8") as out:
            out.write(line + "\n")

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    servers = [Server(tls, args.routes, log), Server(None, args.routes, log)]
    servers.append(Proxy(servers[0].record))
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()

    ports = " ".join(str(server.server_address[1]) for server in servers)
    with open(args.ready + ".tmp", "w", encoding="utf-8") as ready:
        ready.write(ports + "\n")
    os.rename(args.ready + ".tmp", args.ready)

    # Serve until stopped, or until the test that started the server is gone (a test that
    # crashes never stops it).
    while os.getppid() == args.parent:
        time.sleep(0.5)


if __name__ == "__main__":
    main()
