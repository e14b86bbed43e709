// bench_transfer: one bulk download over our QUIC stack, as two processes like gtlsserver and
// gtlsclient; bench/transfer times it beside them.
//
//   bench_transfer serve ADDRESS [SUITE]   listens on ADDRESS:0 with a fresh server key and
//       prints "<port> <server public key hex>"; every client's patch stream gets, after the
//       8-byte little-endian count it sends, that many bytes, then the end of the stream.
//       SUITE (e.g. 0x1301) makes the server choose that cipher suite.
//   bench_transfer fetch ADDRESS PORT KEYHEX BYTES   connects as the patcher does (pinned
//       server key, fresh client key), asks for BYTES and reads them to the end.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/network/connect.h"
#include "common/asio.h"
#include "crypto/suites.h"
#include "server/serve.h"
#include "tls13/trust.h"

namespace {

using namespace lumbrake;

int fail(const std::string& message) {
  std::fprintf(stderr, "bench_transfer: %s\n", message.c_str());
  return 1;
}

std::string hex(crypto::ByteView bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Sends the requested number of bytes from a fixed 1 MiB pattern, then finishes.
asio::awaitable<void> serve_download(server::PatchSession session) {
  std::vector<std::uint8_t> request(8);
  std::size_t have = 0;
  while (have < request.size()) {
    auto n = co_await session.stream.recv.read_some(std::span(request).subspan(have));
    if (!n || *n == 0) co_return;
    have += *n;
  }
  std::uint64_t remaining = 0;
  for (std::size_t i = 0; i < 8; ++i) remaining |= std::uint64_t{request[i]} << (8 * i);
  std::vector<std::uint8_t> pattern(1 << 20);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<std::uint8_t>(i * 131 + 7);
  while (remaining > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, pattern.size()));
    auto written = co_await session.stream.send.write_all(std::span(pattern.data(), n));
    if (!written) co_return;
    remaining -= n;
  }
  auto finished = co_await session.stream.send.finish();
  (void)finished;
}

int serve(const std::string& address, const char* suite_text) {
  asio::io_context io;
  server::ServeOptions options;
  options.listen = asio::ip::udp::endpoint(asio::ip::make_address(address), 0);
  options.key_seed.resize(32);
  if (!crypto::make_crypto_provider().fill_random(options.key_seed)) return fail("no randomness");
  auto tls = server::make_server_tls(options);
  if (!tls) return fail(tls.error().to_string());
  if (suite_text != nullptr) {
    const auto* suite =
        crypto::find_suite(static_cast<std::uint16_t>(std::strtoul(suite_text, nullptr, 0)));
    if (suite == nullptr) return fail("unknown suite");
    tls->suite_preference = {suite};
  }
  quic::ServerOptions quic_options{std::move(tls).value(), options.transport};
  auto endpoint =
      quic::Endpoint::server(io.get_executor(), options.listen, std::move(quic_options));
  if (!endpoint) return fail(endpoint.error().message);
  const auto key = tls13::ed25519_public_key_of(options.key_seed);
  std::printf("%u %s\n", endpoint->local_endpoint().port(), hex(*key).c_str());
  std::fflush(stdout);
  asio::co_spawn(
      io,
      [&endpoint]() -> asio::awaitable<void> {
        for (;;) {
          auto connection = co_await endpoint->accept();
          if (!connection) co_return;
          auto stream = co_await connection->accept_bi();
          if (!stream) continue;
          server::PatchSession session{*connection, std::move(stream).value()};
          co_await serve_download(std::move(session));
        }
      },
      asio::detached);
  io.run();
  return 0;
}

int fetch(const std::string& address, const std::string& port, const std::string& key_hex,
          std::uint64_t bytes) {
  client::ClientConfig config{{},
                              address,
                              address.find(':') != std::string::npos,
                              static_cast<std::uint16_t>(std::stoul(port)),
                              client::ClientSecretKey::generate().value()};
  if (key_hex.size() != 64) return fail("the key must be 64 hex digits");
  for (std::size_t i = 0; i < 32; ++i) {
    config.server_public_key[i] =
        static_cast<std::uint8_t>(std::stoul(key_hex.substr(2 * i, 2), nullptr, 16));
  }
  asio::io_context io;
  int status = 1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto link = co_await client::connect_to_server(config);
        if (!link) {
          fail(link.error().to_string());
          co_return;
        }
        auto stream = co_await link->connection.open_bi();
        if (!stream) co_return;
        std::vector<std::uint8_t> request(8);
        for (std::size_t i = 0; i < 8; ++i)
          request[i] = static_cast<std::uint8_t>(bytes >> (8 * i));
        auto sent = co_await stream->send.write_all(request);
        if (!sent) co_return;
        std::vector<std::uint8_t> buffer(1 << 20);
        std::uint64_t received = 0;
        for (;;) {
          auto n = co_await stream->recv.read_some(buffer);
          if (!n) {
            fail(n.error().message);
            co_return;
          }
          if (*n == 0) break;
          received += *n;
        }
        co_await client::finish_link(std::move(link).value());
        if (received == bytes)
          status = 0;
        else
          fail("received " + std::to_string(received) + " bytes");
      },
      asio::detached);
  io.run();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args.size() <= 3 && args[0] == "serve") {
    return serve(args[1], args.size() == 3 ? argv[3] : nullptr);
  }
  if (args.size() == 5 && args[0] == "fetch") {
    return fetch(args[1], args[2], args[3], std::stoull(args[4]));
  }
  std::fprintf(stderr,
               "usage: bench_transfer serve ADDRESS [SUITE]\n"
               "       bench_transfer fetch ADDRESS PORT KEYHEX BYTES\n");
  return 2;
}
