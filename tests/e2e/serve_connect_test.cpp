// The server's PatchServer with the echo session against the client's own connect_to_server:
// bytes come back intact, a client key off the list is refused, and the server pins by its
// seed's key.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/network/connect.h"
#include "common/asio.h"
#include "server/serve.h"
#include "test_support/identity.h"
#include "test_support/quic_peers.h"

namespace lumbrake::server {
namespace {

using client::ClientConfig;
using test_support::run_async;

crypto::Bytes seed(std::uint8_t first) { return test_support::counting_seed(first, 3); }

ServeOptions options(std::optional<std::vector<crypto::Bytes>> client_keys = std::nullopt) {
  ServeOptions options;
  options.listen = test_support::loopback();
  options.key_seed = seed(0x31);
  options.client_keys = std::move(client_keys);
  return options;
}

// A client with a fresh key that pins the key of seed(0x31) and reaches `server` on loopback.
ClientConfig config_for(const PatchServer& server) {
  client::Ed25519PublicKey server_key{};
  const crypto::Bytes public_key = *tls13::ed25519_public_key_of(seed(0x31));
  std::copy_n(public_key.begin(), server_key.size(), server_key.begin());
  return ClientConfig{server_key, "127.0.0.1", false, server.local_endpoint().port(),
                      client::ClientSecretKey::generate().value()};
}

TEST(Serve, EchoesThePatchStreamAndSeesTheClientFinish) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = PatchServer::listen(ex, options());
    EXPECT_TRUE(server.has_value()) << server.error().to_string();
    if (!server) co_return;
    asio::co_spawn(ex, server->run(echo_session), asio::detached);

    ClientConfig config = config_for(*server);
    auto link = co_await client::connect_to_server(config);
    EXPECT_TRUE(link.has_value()) << link.error().to_string();
    if (!link) co_return;
    auto stream = co_await link->connection.open_bi();
    EXPECT_TRUE(stream.has_value());
    if (!stream) co_return;
    crypto::Bytes sent(300'000);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
    auto written = co_await stream->send.write_all(sent);
    EXPECT_TRUE(written.has_value());
    auto finished = co_await stream->send.finish();
    EXPECT_TRUE(finished.has_value());

    crypto::Bytes back;
    std::vector<std::uint8_t> buffer(50'000);
    for (;;) {
      auto n = co_await stream->recv.read_some(buffer);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(back, sent);
    co_await client::finish_link(std::move(link).value());
  });
}

TEST(Serve, RefusesAClientKeyThatIsNotOnTheList) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = PatchServer::listen(ex, options(std::vector<crypto::Bytes>{seed(0x77)}));
    EXPECT_TRUE(server.has_value());
    if (!server) co_return;
    asio::co_spawn(ex, server->run(echo_session), asio::detached);
    ClientConfig config = config_for(*server);
    auto link = co_await client::connect_to_server(config);
    EXPECT_FALSE(link.has_value());
    if (!link) {
      // The close names the alert and nothing of the server's reason for it.
      EXPECT_EQ(
          link.error().outermost(),
          "closed by peer: transport error 0x131 (CRYPTO_ERROR access_denied): access_denied");
    }
  });
}

}  // namespace
}  // namespace lumbrake::server
