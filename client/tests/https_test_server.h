// HttpsTestServer: https_test_server.py started on loopback for one test, with certificates from
// a test authority made by the openssl command-line tool. Tests trust that authority through
// SSL_CERT_FILE, set routes (status, headers, bodies, redirects) and read back every request
// the server (or its tunnelling proxy) received. OpensslSigner makes the detached signatures of
// the builds the server publishes, with the openssl tool as the independent signer.
//
// Thread safety: for one test thread.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "test_support/child_process.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace lumbrake::client::test_support {

using lumbrake::test_support::ChildProcess;
using lumbrake::test_support::ProcessResult;
using lumbrake::test_support::read_file;
using lumbrake::test_support::run_process;
using lumbrake::test_support::TempDir;
using lumbrake::test_support::write_file;

// Runs the openssl command-line tool with `args`; throws when it fails.
inline void run_openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  const ProcessResult r = run_process(OPENSSL_PROGRAM, args, {});
  if (r.exit_status != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + r.err);
}

// Certificates made once per test program: `ca` signed `server` (for 127.0.0.1 and localhost);
// `other_ca` is an unrelated authority that signed nothing the server shows.
class TestAuthority {
 public:
  static const TestAuthority& get() {
    static const TestAuthority authority;
    return authority;
  }

  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path other_ca_file() const { return dir_ / "other-ca.pem"; }
  std::filesystem::path server_cert() const { return dir_ / "server.pem"; }
  std::filesystem::path server_key() const { return dir_ / "server.key"; }

 private:
  TestAuthority() {
    const std::string d = dir_.path().string();
    make_authority(d + "/ca", "lumbrake test CA");
    make_authority(d + "/other-ca", "lumbrake other test CA");
    write_file(dir_ / "server.ext",
               "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
               "basicConstraints = critical, CA:FALSE\n"
               "keyUsage = critical, digitalSignature\n"
               "extendedKeyUsage = serverAuth\n");
    run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
                 "/CN=127.0.0.1"});
    run_openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                 d + "/ca.key", "-set_serial", "2", "-days", "30", "-extfile", d + "/server.ext",
                 "-out", d + "/server.pem"});
  }

  static void make_authority(const std::string& stem, const std::string& name) {
    run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", stem + ".key", "-out", stem + ".pem", "-days", "30", "-subj",
                 "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
  }

  TempDir dir_;
};

// Detached Ed25519 signatures (the 64 signature bytes alone) made by `openssl pkeyutl -sign
// -rawin` with the key whose 32-byte seed is `seed` (an RFC 8032 test key).
class OpensslSigner {
 public:
  explicit OpensslSigner(std::span<const std::uint8_t> seed) {
    // PKCS#8 version 1 (RFC 8410) around the seed.
    std::vector<std::uint8_t> der = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                     0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    der.insert(der.end(), seed.begin(), seed.end());
    write_file(key_file(), der);
  }

  // Writes the signature over the bytes of the file at `file` to `signature`.
  void sign(const std::filesystem::path& file, const std::filesystem::path& signature) const {
    run_openssl({"pkeyutl", "-sign", "-keyform", "DER", "-inkey", key_file().string(), "-rawin",
                 "-in", file.string(), "-out", signature.string()});
  }

 private:
  std::filesystem::path key_file() const { return dir_ / "key.der"; }

  TempDir dir_;
};

// One answer of the server; see https_test_server.py for the meaning of each field.
struct Route {
  std::string path;
  int status = 200;
  std::optional<int> get_status = std::nullopt;
  std::vector<std::pair<std::string, std::string>> headers = {};  // values may hold any byte
  std::optional<std::uint64_t> body_size = std::nullopt;
  std::optional<std::filesystem::path> body_file = std::nullopt;
  bool send_length = true;
  std::optional<std::uint64_t> truncate_to = std::nullopt;
  std::optional<std::filesystem::path> remove_on_head = std::nullopt;
};

// A redirect to `location` with status 302.
inline Route redirect(std::string path, std::string location) {
  return Route{
      .path = std::move(path), .status = 302, .headers = {{"Location", std::move(location)}}};
}

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::string> headers;  // "name: value", names in lowercase, in the order sent

  friend bool operator==(const RecordedRequest&, const RecordedRequest&) = default;
};

class HttpsTestServer {
 public:
  HttpsTestServer()
      : process_({PYTHON3_PROGRAM, LUMBRAKE_SOURCE_DIR "/client/tests/https_test_server.py",
                  "--cert", TestAuthority::get().server_cert().string(), "--key",
                  TestAuthority::get().server_key().string(), "--routes", routes_file().string(),
                  "--log", log_file().string(), "--ready", ready_file().string(), "--parent",
                  std::to_string(::getpid())},
                 dir_ / "server-output.txt") {
    set_routes({});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(ready_file())) {
      if (process_.wait_for(std::chrono::milliseconds(20)) ||
          std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the HTTPS test server did not start: " + process_.log_text());
      }
    }
    std::istringstream ports(read_file(ready_file()));
    ports >> https_port_ >> plain_port_ >> proxy_port_;
  }

  // "https://127.0.0.1:<port><path>", and the same path on the plain HTTP port.
  std::string url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", https_port_, path);
  }
  std::string plain_url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", plain_port_, path);
  }
  // The tunnelling proxy, as https_proxy takes it.
  std::string proxy_url() const { return fmt::format("http://127.0.0.1:{}", proxy_port_); }
  // "127.0.0.1:<https port>", the target of a tunnel to the HTTPS port.
  std::string https_authority() const { return fmt::format("127.0.0.1:{}", https_port_); }

  void set_routes(const std::vector<Route>& routes) const {
    std::string json = "{";
    for (const Route& route : routes) {
      if (json.size() > 1) json += ",\n";
      json += quoted(route.path) + ": {\"status\": " + std::to_string(route.status);
      if (route.get_status) json += ", \"get_status\": " + std::to_string(*route.get_status);
      json += ", \"headers\": [";
      for (std::size_t i = 0; i < route.headers.size(); ++i) {
        if (i > 0) json += ", ";
        json += "[" + quoted(route.headers[i].first) + ", " + quoted(route.headers[i].second) + "]";
      }
      json += "]";
      if (route.body_size) json += ", \"body_size\": " + std::to_string(*route.body_size);
      if (route.body_file) json += ", \"body_file\": " + quoted(route.body_file->string());
      json += std::string(", \"send_length\": ") + (route.send_length ? "true" : "false");
      if (route.truncate_to) json += ", \"truncate_to\": " + std::to_string(*route.truncate_to);
      if (route.remove_on_head) {
        json += ", \"remove_on_head\": " + quoted(route.remove_on_head->string());
      }
      json += "}";
    }
    write_file(routes_file(), json + "}\n");
  }

  // Every request received so far, in order.
  std::vector<RecordedRequest> requests() const {
    std::vector<RecordedRequest> out;
    if (!std::filesystem::exists(log_file())) return out;
    std::istringstream lines(read_file(log_file()));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      const std::size_t space = fields[0].find(' ');
      out.push_back({fields[0].substr(0, space), fields[0].substr(space + 1),
                     std::vector<std::string>(fields.begin() + 1, fields.end())});
    }
    return out;
  }

  // "METHOD path" of every request so far, in order.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

 private:
  // A JSON string; bytes from 0x80 up become \u0080 to \u00ff, which the server sends as
  // those single bytes again.
  static std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
        out += fmt::format("\\u{:04x}", byte);
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

  std::filesystem::path routes_file() const { return dir_ / "routes.json"; }
  std::filesystem::path log_file() const { return dir_ / "requests.log"; }
  std::filesystem::path ready_file() const { return dir_ / "ready"; }

  TempDir dir_;
  ChildProcess process_;
  int https_port_ = 0;
  int plain_port_ = 0;
  int proxy_port_ = 0;
};

}  // namespace lumbrake::client::test_support
