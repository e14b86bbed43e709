// PatchServer: the QUIC side of lumbrake-server. It listens on a UDP address, completes the
// TLS 1.3 handshake in the server role with its own Ed25519 key and self-signed certificate,
// requires a client certificate (any Ed25519 key, or only keys on a list), accepts ALPN
// "lumbrake", and hands each connection's first client-opened bidirectional stream, wrapped
// for the message channel, to a session handler.
//
// Thread safety: run() is one task; each session is a task on its connection's strand, made on
// the executor given to listen(), so sessions run in parallel where that executor has several
// threads. The connection handles inside a session may be used from any task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "quic/endpoint.h"
#include "tls13/trust.h"

namespace lumbrake::server {

// The application codes a server closes a connection with; the reason says more. A session
// that ends as planned closes with 0.
inline constexpr std::uint64_t kServerErrorCode = 1;  // the server failed
// The client broke the protocol: a frame too large or undecodable, a manifest beyond its limit.
inline constexpr std::uint64_t kProtocolErrorCode = 2;
// The client was too slow: a frame not whole in time, nothing taken of what was sent to it.
inline constexpr std::uint64_t kTooSlowCode = 3;
// Every connection was held: this idle one made room for another client.
inline constexpr std::uint64_t kMadeRoomCode = 4;

// A server's transport: a handshake completes within 5 seconds or is dropped; a client opens
// its patch stream and no other; what a client sends and the server has not read yet is held
// to 256 KiB at first, to 1 MiB as ngtcp2 widens the window for a fast reader (a client sends
// its manifest and pings, which the server reads as they come).
quic::TransportSettings server_transport();

struct ServeOptions {
  asio::ip::udp::endpoint listen;
  crypto::Bytes key_seed;  // the server's Ed25519 secret seed, 32 bytes
  // Client public keys (32 bytes each) allowed to connect; nullopt: any Ed25519 key.
  std::optional<std::vector<crypto::Bytes>> client_keys;
  quic::TransportSettings transport = server_transport();
  // Connections held at once, and from one address (quic::ServerOptions). When all are held, a
  // new client takes the place of the connection idle longest, closed with kMadeRoomCode.
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_address = 16;
  // The suites accepted, most preferred first; empty: all four, in the order
  // crypto::server_suite_preference gives for this processor.
  std::vector<const crypto::CipherSuite*> suites;
  // Told of each client refused after it signed (its key and why); may be empty.
  tls13::ClientKeyVerifier::RefusalObserver on_refused;
  // This server's ID behind a load balancer, in every connection ID it issues
  // (quic::ServerOptions::server_id); none: random connection IDs.
  std::optional<std::uint8_t> server_id{};
};

// The connections a server may hold when at most `open_files` files may be open: each session
// at work holds one file of the release, and kSpareOpenFiles are kept for the socket, the delta
// cache's encodes, the metrics and the logs. At least one; `wanted` when the files suffice.
inline constexpr std::uint64_t kSpareOpenFiles = 128;
std::size_t connections_for_open_files(std::uint64_t open_files, std::size_t wanted);

// One client's connection and its patch stream, as QUIC gives them; the session makes the
// stream's halves its message channel (quic/channel_stream.h).
struct PatchSession {
  quic::Connection connection;
  quic::BidiStream stream;
};

using SessionHandler = std::function<asio::awaitable<void>(PatchSession)>;

// The TLS server configuration for `options`: a fresh crypto provider, ALPN "lumbrake", the
// self-signed certificate of the server key, client certificates required.
Result<tls13::EngineConfig> make_server_tls(const ServeOptions& options);

class PatchServer {
 public:
  // Binds and starts listening; fails with the socket's or the key's error.
  static Result<PatchServer> listen(const asio::any_io_executor& executor,
                                    const ServeOptions& options);

  asio::ip::udp::endpoint local_endpoint() const { return endpoint_.local_endpoint(); }
  // The endpoint's counters as they stand now; from any thread.
  quic::EndpointCounters counters() const { return endpoint_.counters(); }

  // Accepts connections until the endpoint stops accepting; for each, waits for the client's
  // first bidirectional stream and starts `handler` on it.
  asio::awaitable<void> run(SessionHandler handler);

 private:
  explicit PatchServer(quic::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  quic::Endpoint endpoint_;
};

// A session that sends every byte it receives straight back and finishes its side when the
// client finishes its own; the minimal server for tests.
asio::awaitable<void> echo_session(PatchSession session);

}  // namespace lumbrake::server
