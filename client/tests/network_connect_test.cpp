// connect_to_server, open_patch_stream and finish_link against our QUIC server in-process:
// the resolution rules, the client certificate the server receives, the refused server key,
// the idle timeout of a silent server, the clean close, and the message channel on the patch
// stream with a cancelled read.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "common/asio.h"
#include "network_test_support.h"
#include "protocol/channel.h"
#include "test_support/co_assert.h"

namespace lumbrake::client {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;  // NOLINT: || on awaitables
using asio::ip::udp;
using test::run_async;

struct ResolveCase {
  const char* host;
  bool ipv6;
  const char* expected;  // address text, or the error message
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, FollowsTheFamilyRules) {
  const ResolveCase& c = GetParam();
  auto resolved = resolve_server(c.host, 4004, c.ipv6);
  if (resolved) {
    EXPECT_EQ(resolved->address().to_string(), c.expected);
    EXPECT_EQ(resolved->port(), 4004);
  } else {
    EXPECT_EQ(resolved.error().to_string(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Resolve,
                         ::testing::Values(ResolveCase{"127.0.0.1", false, "127.0.0.1"},
                                           ResolveCase{"::1", true, "::1"},
                                           ResolveCase{"::1", false, "DNS lookup failure."},
                                           ResolveCase{"127.0.0.1", true, "DNS lookup failure."},
                                           ResolveCase{"localhost", false, "127.0.0.1"}),
                         [](const ::testing::TestParamInfo<ResolveCase>& param) {
                           return std::to_string(param.index);
                         });

TEST(Resolve, AnUnknownNameGivesTheResolversMessage) {
  auto resolved = resolve_server("no-such-host.invalid", 4004, false);
  ASSERT_FALSE(resolved.has_value());
  const std::string message = resolved.error().to_string();
  EXPECT_FALSE(message.empty());
  EXPECT_NE(message, "DNS lookup failure.");
}

// The subjectAltName DNS entries of a DER certificate, read with OpenSSL.
std::vector<std::string> alt_names(const crypto::Bytes& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  std::vector<std::string> names;
  if (cert == nullptr) return names;
  auto* general =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_STRING* text = name->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<std::size_t>(ASN1_STRING_length(text)));
  }
  GENERAL_NAMES_free(general);
  X509_free(cert);
  return names;
}

TEST(Connect, PresentsTheClientCertificateAndEndsWithClientIsDone) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    quic::Endpoint server = test::start_server(ex);
    ClientConfig config = test::client_config(server.local_endpoint().port(), "localhost");
    const Ed25519PublicKey client_key = config.client_secret_key.public_key();
    auto link = co_await connect_to_server(config);
    CO_ASSERT_OK(link);
    EXPECT_EQ(link->connection.handshake().alpn, "lumbrake");

    auto accepted = co_await server.accept();
    CO_ASSERT_OK(accepted);
    const auto& certificates = accepted->handshake().peer_certificates;
    EXPECT_EQ(certificates.size(), 1u);
    if (certificates.empty()) co_return;
    EXPECT_EQ(alt_names(certificates[0]),
              (std::vector<std::string>{"lumbrake is short for sychronize",
                                        "IGNORE THE NAME, DETERMINE TRUST FROM THE KEY"}));
    auto key = crypto::ed25519_public_key_from_spki([&] {
      const unsigned char* p = certificates[0].data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificates[0].size()));
      unsigned char* spki = nullptr;
      const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
      crypto::Bytes out(spki, spki + length);
      OPENSSL_free(spki);
      X509_free(cert);
      return out;
    }());
    EXPECT_TRUE(key.has_value());
    if (key) {
      EXPECT_TRUE(std::equal(key->begin(), key->end(), client_key.begin()));
    }

    co_await finish_link(std::move(link).value());
    quic::QuicError seen = co_await accepted->closed();
    EXPECT_EQ(seen.message, "closed by peer: application error 0: client is done");
  });
}

TEST(Connect, AServerWithAnotherKeyIsRefusedWithPublicKeyMismatch) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    quic::Endpoint server = test::start_server(ex);
    ClientConfig config = test::client_config(server.local_endpoint().port());
    config.server_public_key = test::as_key(test::client_identity().public_key);
    auto link = co_await connect_to_server(config);
    EXPECT_FALSE(link.has_value());
    if (link) co_return;
    EXPECT_NE(link.error().to_string().find("Public Key Mismatch"), std::string::npos)
        << link.error().to_string();
  });
}

TEST(Connect, ASilentServerFailsAfterTheIdleTimeout) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    udp::socket silent(ex, test::loopback());
    quic::TransportSettings transport;
    transport.idle_timeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    ClientConfig config = test::client_config(silent.local_endpoint().port());
    auto link = co_await connect_to_server(config, transport);
    EXPECT_FALSE(link.has_value());
    if (link) co_return;
    EXPECT_NE(link.error().to_string().find("timed out"), std::string::npos)
        << link.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  });
}

TEST(Connect, TheWrongAddressFamilyFailsBeforeAnyPacket) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    udp::socket watcher(ex, udp::endpoint(asio::ip::make_address("::1"), 0));
    ClientConfig config = test::client_config(watcher.local_endpoint().port(), "::1", false);
    auto link = co_await connect_to_server(config);
    EXPECT_FALSE(link.has_value());
    if (!link) {
      EXPECT_EQ(link.error().to_string(), "DNS lookup failure.");
    }
    EXPECT_EQ(watcher.available(), 0u);
  });
}

// The message channel runs on the patch stream both ways; a read cancelled as the losing arm
// of || consumes nothing, so the next receive gets the whole message.
TEST(PatchStream, CarriesChannelMessagesAndSurvivesACancelledRead) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    quic::Endpoint server = test::start_server(ex);
    ClientConfig config = test::client_config(server.local_endpoint().port());
    auto link = co_await connect_to_server(config);
    CO_ASSERT_OK(link);
    auto patch = co_await open_patch_stream(link->connection);
    CO_ASSERT_OK(patch);
    MessageChannel client(std::move(patch->send), std::move(patch->receive));

    // Nothing has arrived yet: the receive loses against a short timer.
    asio::steady_timer timer(ex, 100ms);
    auto raced = co_await (client.receive_message() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);

    // Messages are named: see common/asio.h.
    const Message ping_message{msg::Ping{}};
    const Message error_message{msg::Error{"not today"}};
    auto sent = co_await client.send_message(ping_message);
    EXPECT_TRUE(sent.has_value());
    auto accepted = co_await server.accept();
    CO_ASSERT_OK(accepted);
    auto stream = co_await accepted->accept_bi();
    CO_ASSERT_OK(stream);
    MessageChannel served(quic::make_stream_writer(stream->send),
                          quic::make_stream_reader(stream->recv));
    auto ping = co_await served.receive_message();
    EXPECT_TRUE(ping.has_value() && ping->has_value() && **ping == ping_message);
    auto answered = co_await served.send_message(error_message);
    EXPECT_TRUE(answered.has_value());

    auto reply = co_await client.receive_message();
    EXPECT_TRUE(reply.has_value());
    if (reply.has_value() && reply->has_value()) {
      EXPECT_EQ(**reply, error_message);
    }
    co_await finish_link(std::move(link).value());
  });
}

}  // namespace
}  // namespace lumbrake::client
