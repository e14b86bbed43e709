#include "server/serve.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "crypto/suites.h"
#include "protocol/protocol.h"
#include "quic/channel_stream.h"
#include "tls13/trust.h"

namespace lumbrake::server {
namespace {

// Waits for the connection's first bidirectional stream and runs the handler on it.
asio::awaitable<void> start_session(quic::Connection connection, SessionHandler handler) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return;  // the client left before opening its stream
  PatchSession session{std::move(connection), std::move(stream).value()};
  co_await handler(std::move(session));
}

}  // namespace

std::size_t connections_for_open_files(std::uint64_t open_files, std::size_t wanted) {
  if (open_files >= wanted + kSpareOpenFiles) return wanted;
  return open_files > kSpareOpenFiles ? static_cast<std::size_t>(open_files - kSpareOpenFiles) : 1;
}

quic::TransportSettings server_transport() {
  quic::TransportSettings transport;
  transport.handshake_timeout = std::chrono::seconds(5);
  transport.max_incoming_bidi_streams = 1;
  transport.max_incoming_uni_streams = 0;
  transport.initial_max_stream_data = 256 * 1024;
  transport.initial_max_data = 256 * 1024;
  transport.max_stream_window = 1024 * 1024;
  transport.max_window = 1024 * 1024;
  return transport;
}

Result<tls13::EngineConfig> make_server_tls(const ServeOptions& options) {
  tls13::EngineConfig tls;
  tls.provider = crypto::make_crypto_provider();
  const std::vector<std::string> names = {std::string(protocol::kServerName)};
  auto certified = tls13::make_certified_key(tls.provider, options.key_seed, names);
  if (!certified) return ErrorChain::message(certified.error().message);
  tls.certificate = std::move(certified).value();
  tls.alpn_protocols = {std::string(protocol::kAlpnProtocol)};
  tls.verifier = std::make_shared<tls13::ClientKeyVerifier>(
      *tls.provider.signature_verification, options.client_keys, options.on_refused);
  tls.suite_preference = options.suites.empty()
                             ? crypto::server_suite_preference(crypto::has_hardware_aes())
                             : options.suites;
  tls.client_auth = tls13::ClientAuth::Required;
  return tls;
}

Result<PatchServer> PatchServer::listen(const asio::any_io_executor& executor,
                                        const ServeOptions& options) {
  auto tls = make_server_tls(options);
  if (!tls) return std::move(tls).error();
  quic::ServerOptions server{std::move(tls).value(), options.transport};
  server.max_connections = options.max_connections;
  server.max_connections_per_address = options.max_connections_per_address;
  server.server_id = options.server_id;
  server.make_room = quic::ServerOptions::MakeRoom{
      kMadeRoomCode, "the server is full: an idle session makes room for another client"};
  auto endpoint = quic::Endpoint::server(executor, options.listen, std::move(server));
  if (!endpoint) return quic::from_quic(endpoint.error());
  return PatchServer(std::move(endpoint).value());
}

asio::awaitable<void> PatchServer::run(SessionHandler handler) {
  for (;;) {
    auto connection = co_await endpoint_.accept();
    if (!connection) co_return;
    // On the connection's own strand the session's stream operations need no hand-over.
    const auto executor = connection->executor();
    asio::co_spawn(executor, start_session(std::move(connection).value(), handler), asio::detached);
  }
}

asio::awaitable<void> echo_session(PatchSession session) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto read = co_await session.stream.recv.read_some(buffer);
    if (!read) co_return;
    if (*read == 0) break;
    auto written = co_await session.stream.send.write_all(std::span(buffer.data(), *read));
    if (!written) co_return;
  }
  auto finished = co_await session.stream.send.finish();
  (void)finished;  // the client sees the outcome on its side
}

}  // namespace lumbrake::server
