// Address validation with Retry: the Retry packet against RFC 9001 Appendix A.4, the checks a
// token must pass as a table of cases, and a server endpoint with our client: a connection
// through a Retry with the threshold at 0, the threshold counted from handshakes held pending,
// and Initials whose token fails (altered, garbage, sent from another address or port) refused
// with INVALID_TOKEN and never turned into a connection; a handshake begun and left is dropped
// at the handshake timeout.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.h"
#include "quic/retry.h"
#include "test_support/co_assert.h"
#include "test_support/hex.h"
#include "test_support/quic_peers.h"

namespace lumbrake::quic {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using test_support::from_hex;
using test_support::run_async;
using Clock = RetryTokens::Clock;

ngtcp2_cid cid_of(const Bytes& bytes) {
  ngtcp2_cid cid{};
  ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
  return cid;
}

Bytes bytes_of(const ngtcp2_cid& cid) { return Bytes(cid.data, cid.data + cid.datalen); }

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------------------------------------
// The Retry packet

// Independent reference: the integrity tag of RFC 9001 section 5.8 computed with OpenSSL, the
// AES-128-GCM tag under the fixed key and nonce of nothing, with the Retry pseudo-packet (the
// original Destination Connection ID after its length, then the Retry without its tag) as
// additional data.
bool retry_tag_holds(const Bytes& packet, const Bytes& original_dcid) {
  if (packet.size() < 16) return false;
  const Bytes key = from_hex("be0c690b9f66575a1d766b54e368c84e");
  const Bytes nonce = from_hex("461599d35d632bf2239825bb");
  Bytes pseudo{static_cast<std::uint8_t>(original_dcid.size())};
  pseudo.insert(pseudo.end(), original_dcid.begin(), original_dcid.end());
  pseudo.insert(pseudo.end(), packet.begin(), packet.end() - 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::array<std::uint8_t, 16> tag{};
  int len = 0;
  const bool done =
      EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &len, pseudo.data(), static_cast<int>(pseudo.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, tag.data(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return done && std::equal(tag.begin(), tag.end(), packet.end() - 16);
}

// RFC 9001 Appendix A.4: the Retry answering the client Initial of A.2 (Destination Connection
// ID 8394c8f03e515708), from f067a5502a4262b5 with the token "token". ngtcp2 leaves the four
// unused bits of the first byte clear where the RFC's example sets them, so the packet equals
// the example but for those bits and the tag that covers them; both tags hold.
TEST(RetryPacket, MatchesRfc9001AppendixA4ButForItsUnusedBits) {
  const Bytes original_dcid = from_hex("8394c8f03e515708");
  const Bytes example =
      from_hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  ASSERT_TRUE(retry_tag_holds(example, original_dcid));

  auto packet = write_retry_packet(cid_of({}), cid_of(from_hex("f067a5502a4262b5")),
                                   cid_of(original_dcid), bytes_of("token"));
  ASSERT_TRUE(packet.has_value()) << packet.error().message;
  ASSERT_EQ(packet->size(), example.size());
  EXPECT_EQ(packet->front() & 0xf0, example.front() & 0xf0);  // long header, type Retry
  EXPECT_EQ(Bytes(packet->begin() + 1, packet->end() - 16),
            Bytes(example.begin() + 1, example.end() - 16));
  EXPECT_TRUE(retry_tag_holds(*packet, original_dcid));
  EXPECT_FALSE(retry_tag_holds(*packet, from_hex("8394c8f03e515709")));
}

// A client discards a Retry from the connection ID it sent to, so none is written.
TEST(RetryPacket, IsRefusedFromTheClientsOwnConnectionId) {
  const ngtcp2_cid same = cid_of(from_hex("8394c8f03e515708"));
  auto packet = write_retry_packet(cid_of({}), same, same, bytes_of("token"));
  EXPECT_FALSE(packet.has_value());
}

// ---------------------------------------------------------------------------------------------
// Tokens

// What comes back to the endpoint: a token, from a client address, to a Destination
// Connection ID, at a time. Each case changes one of them from what the Retry was sent for.
struct Return {
  Bytes token;
  udp::endpoint client;
  ngtcp2_cid dcid;
  Clock::time_point now;
};

struct TokenCase {
  const char* name;
  std::function<void(Return&)> change;
  std::optional<TokenFault> fault;  // nullopt: the token holds
};

const udp::endpoint kClient(asio::ip::make_address("127.0.0.1"), 4433);
const Clock::time_point kIssued = Clock::time_point(1h);
const Bytes kOriginalDcid = from_hex("8394c8f03e515708");
const Bytes kRetryScid = from_hex("f067a5502a4262b5 c0ffee00 11223344");

RetryTokens make_tokens() {
  auto tokens = RetryTokens::create(crypto::make_crypto_provider());
  EXPECT_TRUE(tokens.has_value());
  return std::move(tokens).value();
}

Bytes issue(RetryTokens& tokens) {
  auto token = tokens.issue(kClient, cid_of(kOriginalDcid), cid_of(kRetryScid), kIssued);
  EXPECT_TRUE(token.has_value());
  return token ? std::move(token).value() : Bytes{};
}

class Token : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Token, IsCheckedAgainstTheRetryItWasIssuedFor) {
  RetryTokens tokens = make_tokens();
  Return back{issue(tokens), kClient, cid_of(kRetryScid), kIssued + 1s};
  GetParam().change(back);
  auto validated = tokens.validate(back.token, back.client, back.dcid, back.now);
  if (!GetParam().fault) {
    ASSERT_TRUE(validated.has_value()) << validated.error().message;
    EXPECT_EQ(bytes_of(*validated), kOriginalDcid);
    return;
  }
  ASSERT_FALSE(validated.has_value());
  EXPECT_EQ(validated.error().fault, *GetParam().fault) << validated.error().message;
}

void flip(Bytes& token, std::size_t at) { token.at(at) ^= 0x01; }

INSTANTIATE_TEST_SUITE_P(
    Cases, Token,
    ::testing::Values(
        TokenCase{"good", [](Return&) {}, std::nullopt},
        TokenCase{"good_at_the_end_of_its_lifetime",
                  [](Return& r) { r.now = kIssued + kRetryTokenLifetime; }, std::nullopt},
        TokenCase{"good_from_the_same_client_as_mapped_ipv6",
                  [](Return& r) {
                    r.client = udp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 4433);
                  },
                  std::nullopt},
        TokenCase{"expired", [](Return& r) { r.now = kIssued + kRetryTokenLifetime + 1ms; },
                  TokenFault::Expired},
        TokenCase{"before_it_was_issued", [](Return& r) { r.now = kIssued - 1ms; },
                  TokenFault::Expired},
        TokenCase{
            "another_address",
            [](Return& r) { r.client = udp::endpoint(asio::ip::make_address("127.0.0.2"), 4433); },
            TokenFault::NotAuthentic},
        TokenCase{"another_port", [](Return& r) { r.client.port(4434); }, TokenFault::NotAuthentic},
        TokenCase{"another_retry_connection_id",
                  [](Return& r) { r.dcid.data[r.dcid.datalen - 1] ^= 0x01; },
                  TokenFault::NotAuthentic},
        TokenCase{"tampered_counter", [](Return& r) { flip(r.token, 1); },
                  TokenFault::NotAuthentic},
        TokenCase{"tampered_contents", [](Return& r) { flip(r.token, 12); },
                  TokenFault::NotAuthentic},
        TokenCase{"tampered_tag", [](Return& r) { flip(r.token, r.token.size() - 1); },
                  TokenFault::NotAuthentic},
        TokenCase{"truncated", [](Return& r) { r.token.pop_back(); }, TokenFault::NotAuthentic},
        TokenCase{"from_another_endpoint",
                  [](Return& r) {
                    RetryTokens other = make_tokens();
                    r.token = issue(other);
                  },
                  TokenFault::NotAuthentic},
        TokenCase{"garbage", [](Return& r) { std::fill(r.token.begin(), r.token.end(), 0x5a); },
                  TokenFault::Malformed},
        TokenCase{"too_short", [](Return& r) { r.token.resize(20); }, TokenFault::Malformed},
        TokenCase{"empty", [](Return& r) { r.token.clear(); }, TokenFault::Malformed}),
    [](const ::testing::TestParamInfo<TokenCase>& param) { return std::string(param.param.name); });

// One endpoint's tokens never repeat, even for the same client at the same moment.
TEST(Tokens, TwoForTheSameRetryDiffer) {
  RetryTokens tokens = make_tokens();
  const Bytes first = issue(tokens);
  const Bytes second = issue(tokens);
  EXPECT_NE(first, second);
  EXPECT_TRUE(tokens.validate(second, kClient, cid_of(kRetryScid), kIssued).has_value());
}

// ---------------------------------------------------------------------------------------------
// A server endpoint and our client

ServerOptions server_options(std::size_t retry_after_pending,
                             std::chrono::milliseconds idle = 30'000ms) {
  ServerOptions options{test_support::server_tls(), {}};
  options.retry_after_pending = retry_after_pending;
  options.transport.idle_timeout = idle;
  return options;
}

ConnectOptions client_options(std::chrono::milliseconds idle = 30'000ms) {
  ConnectOptions options{test_support::client_tls(test_support::server_identity().public_key), {}};
  options.transport.idle_timeout = idle;
  return options;
}

// Sends `message` on a new stream, has the server echo it, and checks what comes back.
asio::awaitable<void> exchange(Connection& client, Connection& server, const Bytes& message) {
  auto stream = co_await client.open_bi();
  CO_ASSERT_OK(stream);
  auto sent = co_await stream->send.write_all(message);
  EXPECT_TRUE(sent.has_value());
  auto finished = co_await stream->send.finish();
  EXPECT_TRUE(finished.has_value());
  auto served = co_await server.accept_bi();
  CO_ASSERT_OK(served);
  auto [received, received_end] = co_await test_support::read_to_end(served->recv);
  EXPECT_EQ(received, message);
  EXPECT_FALSE(received_end.has_value());
  auto echoed = co_await served->send.write_all(received);
  EXPECT_TRUE(echoed.has_value());
  auto echo_finished = co_await served->send.finish();
  EXPECT_TRUE(echo_finished.has_value());
  auto [back, back_end] = co_await test_support::read_to_end(stream->recv);
  EXPECT_EQ(back, message);
  EXPECT_FALSE(back_end.has_value());
}

class ThroughRetry : public ::testing::TestWithParam<const char*> {};

// With the threshold at 0 every connection comes through a Retry: the client reports it saw
// one (ngtcp2 has checked its integrity tag and both connection IDs in the server's transport
// parameters), the server that the client brought its token back, and data crosses.
TEST_P(ThroughRetry, ConnectsAndExchangesData) {
  const udp::endpoint where(asio::ip::make_address(GetParam()), 0);
  run_async([where](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = Endpoint::server(ex, where, server_options(0));
    auto client = Endpoint::client(ex, udp::endpoint(where.protocol(), 0));
    CO_ASSERT_OK(server);
    CO_ASSERT_OK(client);
    const udp::endpoint to = server->local_endpoint();
    ConnectOptions options = client_options();
    auto connection = co_await client->connect(to, std::move(options));
    CO_ASSERT_OK(connection);
    EXPECT_TRUE(connection->handshake().after_retry);
    auto accepted = co_await server->accept();
    CO_ASSERT_OK(accepted);
    EXPECT_TRUE(accepted->handshake().after_retry);
    EXPECT_EQ(accepted->remote_endpoint().port(), client->local_endpoint().port());

    const Bytes message = bytes_of("sent after the client proved its address");
    co_await exchange(*connection, *accepted, message);

    const EndpointStats stats = co_await server->stats();
    EXPECT_GE(stats.retries_sent, 1u);
    EXPECT_EQ(stats.tokens_refused, 0u);
    connection->close(0, "client is done");
    co_await client->wait_idle();
  });
}

INSTANTIATE_TEST_SUITE_P(Loopback, ThroughRetry, ::testing::Values("127.0.0.1", "::1"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.index == 0 ? "ipv4" : "ipv6");
                         });

// ---------------------------------------------------------------------------------------------
// A relay between our client and the server

enum class RelayMode {
  Pass,                     // everything both ways, unchanged
  AlterToken,               // the last byte of a returned token flipped
  GarbageToken,             // a returned token overwritten with one repeated byte
  TokenFromAnotherAddress,  // an Initial with a token sent on from 127.0.0.2, the same port
  TokenFromAnotherPort,     // an Initial with a token sent on from another port
  Swallow,                  // the server's answers dropped: its handshakes stay pending
  FirstOnly,                // the client's first datagram alone goes on: it starts and stops
};

// Stands between one client and the server on IPv4 loopback: the client's datagrams go on to
// the server, the server's answers back to the client, changed as the mode says.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(const asio::any_io_executor& executor, udp::endpoint server, RelayMode mode)
      : strand_(asio::make_strand(executor)),
        downstream_(strand_, test_support::loopback()),
        upstream_(strand_, test_support::loopback()),
        second_(strand_),
        server_(std::move(server)),
        mode_(mode) {
    const std::uint16_t port = upstream_.local_endpoint().port();
    if (mode == RelayMode::TokenFromAnotherAddress) {
      second_.open(udp::v4());
      second_.bind(udp::endpoint(asio::ip::make_address("127.0.0.2"), port));
    } else if (mode == RelayMode::TokenFromAnotherPort) {
      second_.open(udp::v4());
      second_.bind(test_support::loopback());
    }
  }

  void start() {
    asio::co_spawn(strand_, from_client(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, to_client(shared_from_this(), upstream_), asio::detached);
    if (second_.is_open()) {
      asio::co_spawn(strand_, to_client(shared_from_this(), second_), asio::detached);
    }
  }

  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      asio::error_code ignored;
      self->downstream_.close(ignored);
      self->upstream_.close(ignored);
      self->second_.close(ignored);
    });
  }

  udp::endpoint address() const { return downstream_.local_endpoint(); }

 private:
  asio::awaitable<void> from_client(std::shared_ptr<Relay> self) {
    (void)self;
    Bytes buffer(65536);
    for (;;) {
      auto [ec, length] = co_await downstream_.async_receive_from(
          asio::buffer(buffer), client_, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (mode_ == RelayMode::FirstOnly && forwarded_++ > 0) continue;
      udp::socket& out = change(std::span(buffer.data(), length));
      asio::error_code ignored;
      out.send_to(asio::buffer(buffer.data(), length), server_, 0, ignored);
    }
  }

  asio::awaitable<void> to_client(std::shared_ptr<Relay> self, udp::socket& upstream) {
    (void)self;
    Bytes buffer(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, length] = co_await upstream.async_receive_from(
          asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (mode_ == RelayMode::Swallow || mode_ == RelayMode::FirstOnly) continue;
      asio::error_code ignored;
      downstream_.send_to(asio::buffer(buffer.data(), length), client_, 0, ignored);
    }
  }

  // Applies the mode to a client datagram; returns the socket it leaves from.
  udp::socket& change(std::span<std::uint8_t> datagram) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0 || header.token.len == 0) {
      return upstream_;
    }
    const std::span<std::uint8_t> token(header.token.base, header.token.len);  // in `datagram`
    switch (mode_) {
      case RelayMode::AlterToken:
        token.back() ^= 0x01;
        break;
      case RelayMode::GarbageToken:
        std::fill(token.begin(), token.end(), 0x5a);
        break;
      case RelayMode::TokenFromAnotherAddress:
      case RelayMode::TokenFromAnotherPort:
        return second_;
      case RelayMode::Pass:
      case RelayMode::Swallow:
      case RelayMode::FirstOnly:
        break;
    }
    return upstream_;
  }

  asio::strand<asio::any_io_executor> strand_;
  udp::socket downstream_;
  udp::socket upstream_;
  udp::socket second_;
  udp::endpoint server_;
  udp::endpoint client_;
  RelayMode mode_;
  std::size_t forwarded_ = 0;  // client datagrams seen
};

std::shared_ptr<Relay> start_relay(const asio::any_io_executor& executor,
                                   const udp::endpoint& server, RelayMode mode) {
  auto relay = std::make_shared<Relay>(executor, server, mode);
  relay->start();
  return relay;
}

// Waits until `server` holds `count` handshakes (at most 5 seconds); returns its figures.
asio::awaitable<EndpointStats> wait_handshaking(Endpoint& server, std::size_t count) {
  auto executor = co_await asio::this_coro::executor;
  EndpointStats stats = co_await server.stats();
  for (int i = 0; i < 250 && stats.handshaking < count; ++i) {
    asio::steady_timer pause(executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    stats = co_await server.stats();
  }
  co_return stats;
}

struct ReturnCase {
  const char* name;
  RelayMode mode;
  bool accepted;
};

class TokenAtTheServer : public ::testing::TestWithParam<ReturnCase> {};

// The token of the server's Retry comes back through the relay. Unchanged, it makes a
// connection; altered, replaced, or from another address or port it is refused: the client is
// told INVALID_TOKEN at once and the server holds no connection for it.
TEST_P(TokenAtTheServer, MakesAConnectionOnlyWhenItHolds) {
  const ReturnCase& c = GetParam();
  run_async([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = Endpoint::server(ex, test_support::loopback(), server_options(0));
    auto client = Endpoint::client(ex, udp::endpoint(udp::v4(), 0));
    CO_ASSERT_OK(server);
    CO_ASSERT_OK(client);
    auto relay = start_relay(ex, server->local_endpoint(), c.mode);
    const udp::endpoint to = relay->address();
    ConnectOptions options = client_options(5s);
    auto connection = co_await client->connect(to, std::move(options));
    EndpointStats stats = co_await server->stats();
    EXPECT_GE(stats.retries_sent, 1u);
    if (c.accepted) {
      EXPECT_TRUE(connection.has_value()) << connection.error().message;
      if (connection) {
        EXPECT_TRUE(connection->handshake().after_retry);
        connection->close(0, "client is done");
      }
      EXPECT_EQ(stats.tokens_refused, 0u);
      EXPECT_EQ(stats.connections, 1u);
    } else {
      EXPECT_FALSE(connection.has_value());
      if (!connection) {
        const QuicError& error = connection.error();
        EXPECT_EQ(error.kind, QuicError::Kind::Closed) << error.message;
        EXPECT_TRUE(error.close.has_value());
        if (error.close) {
          EXPECT_TRUE(error.close->by_peer);
          EXPECT_EQ(error.close->type, ConnectionClose::Type::Transport);
          EXPECT_EQ(error.close->code, NGTCP2_INVALID_TOKEN) << error.message;
        }
      }
      EXPECT_GE(stats.tokens_refused, 1u);
      EXPECT_EQ(stats.connections, 0u);
    }
    co_await client->wait_idle();
    relay->stop();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Returns, TokenAtTheServer,
    ::testing::Values(ReturnCase{"unchanged", RelayMode::Pass, true},
                      ReturnCase{"altered", RelayMode::AlterToken, false},
                      ReturnCase{"garbage", RelayMode::GarbageToken, false},
                      ReturnCase{"from_another_address", RelayMode::TokenFromAnotherAddress, false},
                      ReturnCase{"from_another_port", RelayMode::TokenFromAnotherPort, false}),
    [](const ::testing::TestParamInfo<ReturnCase>& param) {
      return std::string(param.param.name);
    });

// With the threshold at 2, handshakes held pending (the relay drops the server's answers) are
// counted: with one pending a new client connects at once, with two it goes through a Retry.
TEST(Threshold, RetriesStartWhenThatManyHandshakesArePending) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = Endpoint::server(ex, test_support::loopback(), server_options(2, 2s));
    CO_ASSERT_OK(server);
    std::vector<std::shared_ptr<Relay>> relays;
    auto stall = [&]() {
      auto relay = start_relay(ex, server->local_endpoint(), RelayMode::Swallow);
      relays.push_back(relay);
      auto endpoint = Endpoint::client(ex, udp::endpoint(udp::v4(), 0));
      EXPECT_TRUE(endpoint.has_value());
      if (!endpoint) return;
      auto attempt = [](Endpoint stalled, udp::endpoint to) -> asio::awaitable<void> {
        ConnectOptions options = client_options(2s);
        auto connection = co_await stalled.connect(to, std::move(options));
        EXPECT_FALSE(connection.has_value());
      };
      asio::co_spawn(ex, attempt(std::move(endpoint).value(), relay->address()), asio::detached);
    };
    auto connect_directly = [&]() -> asio::awaitable<std::optional<bool>> {
      auto client = Endpoint::client(ex, udp::endpoint(udp::v4(), 0));
      CO_ASSERT_OK(client, std::nullopt);
      const udp::endpoint to = server->local_endpoint();
      ConnectOptions options = client_options();
      auto connection = co_await client->connect(to, std::move(options));
      CO_ASSERT_OK(connection, std::nullopt);
      const bool after_retry = connection->handshake().after_retry;
      connection->close(0, "client is done");
      co_await client->wait_idle();
      co_return after_retry;
    };

    stall();
    EndpointStats stats = co_await wait_handshaking(*server, 1);
    EXPECT_EQ(stats.handshaking, 1u);
    const std::optional<bool> below = co_await connect_directly();
    EXPECT_EQ(below, std::optional<bool>(false));  // connected, and without a Retry
    stats = co_await server->stats();
    EXPECT_EQ(stats.retries_sent, 0u);

    stall();
    stats = co_await wait_handshaking(*server, 2);
    EXPECT_EQ(stats.handshaking, 2u);
    const std::optional<bool> at = co_await connect_directly();
    EXPECT_EQ(at, std::optional<bool>(true));  // connected through a Retry
    stats = co_await server->stats();
    EXPECT_GE(stats.retries_sent, 1u);
    EXPECT_EQ(stats.tokens_refused, 0u);

    co_await server->wait_idle();  // the pending handshakes time out
    for (auto& relay : relays) relay->stop();
  });
}

// A peer that sends its first Initial and then nothing: the server holds the handshake until
// its handshake timeout (here 300 ms, beside an idle timeout of ten minutes), then drops it.
TEST(HandshakeTimeout, DropsAPeerThatStartsAHandshakeAndStops) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ServerOptions options = server_options(64, std::chrono::minutes(10));
    options.transport.handshake_timeout = 300ms;
    auto server = Endpoint::server(ex, test_support::loopback(), std::move(options));
    auto client = Endpoint::client(ex, udp::endpoint(udp::v4(), 0));
    CO_ASSERT_OK(server);
    CO_ASSERT_OK(client);
    auto relay = start_relay(ex, server->local_endpoint(), RelayMode::FirstOnly);
    auto attempt = [](Endpoint stalled, udp::endpoint to) -> asio::awaitable<void> {
      ConnectOptions patient = client_options(2s);
      auto connection = co_await stalled.connect(to, std::move(patient));
      EXPECT_FALSE(connection.has_value());
    };
    asio::co_spawn(ex, attempt(*client, relay->address()), asio::detached);
    EndpointStats stats = co_await wait_handshaking(*server, 1);
    EXPECT_EQ(stats.handshaking, 1u);
    EXPECT_EQ(stats.connections, 1u);
    // Gone long before the idle timeout could have ended it.
    for (int i = 0; i < 500 && stats.connections > 0; ++i) {
      asio::steady_timer pause(ex, 20ms);
      co_await pause.async_wait(asio::use_awaitable);
      stats = co_await server->stats();
    }
    EXPECT_EQ(stats.connections, 0u);
    EXPECT_EQ(stats.handshaking, 0u);
    co_await client->wait_idle();
    relay->stop();
  });
}

}  // namespace
}  // namespace lumbrake::quic
