// Endpoint: a local QUIC endpoint on one UDP socket (IPv4 or IPv6, the latter taking IPv4 peers
// too), driven by Asio; as a client it connects, as a server it accepts. EndpointCore: the socket, the packet read loop and the
// routing of datagrams to connections by Destination Connection ID.
//
// An Endpoint handle is shared: copies refer to one endpoint. When the last handle is dropped
// the socket stays open until every connection has finished closing, then it is closed.
//
// Thread safety: handles may be used from any thread; all work runs on the endpoint's strand,
// which its connections share, so each connection is confined to that one strand.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/asio.h"
#include "quic/connection.h"
#include "tls13/engine.h"
#include "quic/quic_error.h"
#include "quic/notifier.h"

namespace lumbrake::quic {

// What a client connection uses: the TLS client configuration (role Client; the transport
// parameters are filled in here) and the transport settings.
struct ConnectOptions {
  tls13::EngineConfig tls;
  TransportSettings transport;
};

// What every accepted connection uses: the TLS server configuration, copied per connection.
struct ServerOptions {
  tls13::EngineConfig tls;
  TransportSettings transport;
  // Connections held at once, handshaking or not; the Initial packet of one more is dropped, so
  // a flood of Initials cannot make the endpoint hold unbounded handshake state.
  std::size_t max_connections = 4096;
};

class EndpointCore;

class Endpoint {
 public:
  // A client-only endpoint on a UDP socket bound to `local` (e.g. 0.0.0.0 or :: with port 0).
  // Fails with the socket's error.
  static Result<Endpoint> client(const asio::any_io_executor& executor,
                                 const asio::ip::udp::endpoint& local);
  // A server endpoint listening on `local` that accepts connections with `options`.
  static Result<Endpoint> server(const asio::any_io_executor& executor,
                                 const asio::ip::udp::endpoint& local, ServerOptions options);

  // Connects to `remote` and waits for the handshake to complete. Fails with the connection's
  // error: a refused certificate, a close by the peer, the handshake or idle timeout.
  asio::awaitable<Result<Connection>> connect(asio::ip::udp::endpoint remote,
                                              ConnectOptions options);
  // Waits for the next connection whose handshake has completed (server endpoints).
  asio::awaitable<Result<Connection>> accept();
  // Waits until the endpoint has no connection left, i.e. every connection has been closed
  // and its closing or draining period is over.
  asio::awaitable<void> wait_idle();

  asio::ip::udp::endpoint local_endpoint() const;

 private:
  struct Owner;  // lets the socket close once idle when the last handle goes
  explicit Endpoint(std::shared_ptr<EndpointCore> core);
  std::shared_ptr<Owner> owner_;
};

// The socket and routing state (internal to quic/, strand-confined).
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  // Connection IDs we issue are this long.
  static constexpr std::size_t kCidLen = 16;

  EndpointCore(const asio::any_io_executor& executor, std::optional<ServerOptions> server);

  Result<void> open(const asio::ip::udp::endpoint& local);
  void start();

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  const asio::ip::udp::endpoint& local() const { return local_; }

  asio::awaitable<Result<Connection>> connect(asio::ip::udp::endpoint remote,
                                              ConnectOptions options);
  asio::awaitable<Result<Connection>> accept();
  asio::awaitable<void> wait_idle();
  void release();  // the last handle has gone

  // --- used by connections (strand) ---
  void add_route(ByteView cid, const std::shared_ptr<ConnectionCore>& connection);
  void remove_route(ByteView cid);
  void remove_connection(ConnectionCore* connection);
  void on_established(const std::shared_ptr<ConnectionCore>& connection);
  // Sends one datagram, or with `segment` > 0 a batch of datagrams of `segment` bytes each
  // (the last may be shorter) in one call (UDP generic segmentation offload, or one by one
  // where the kernel has none). False if the socket would block: the caller keeps the bytes
  // and is told through on_writable() when to try again. Other send errors count as loss.
  bool send(const std::uint8_t* data, std::size_t length, const asio::ip::udp::endpoint& to,
            std::size_t segment = 0);
  // The most datagrams send() takes in one batch.
  static constexpr std::size_t kMaxBatch = 64;
  void wait_writable(const std::shared_ptr<ConnectionCore>& connection);

 private:
  asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self);
  void handle_datagram(ByteView datagram, const asio::ip::udp::endpoint& from);
  void accept_new(ByteView datagram, const asio::ip::udp::endpoint& from);
  void send_version_negotiation(const ngtcp2_version_cid& ids,
                                const asio::ip::udp::endpoint& to);
  void close_socket_if_done();

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  std::optional<ServerOptions> server_;
  bool released_ = false;

  std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> routes_;
  std::vector<std::shared_ptr<ConnectionCore>> connections_;
  std::vector<std::shared_ptr<ConnectionCore>> touched_;  // to flush after a read batch
  std::deque<std::shared_ptr<ConnectionCore>> established_;
  Notifier changed_;  // a connection was established or removed

  std::vector<std::shared_ptr<ConnectionCore>> blocked_;  // waiting for the socket to drain
  bool waiting_writable_ = false;
  bool segmentation_offload_ = true;  // until the kernel refuses it
};

}  // namespace lumbrake::quic
