// Our client against our server on loopback: the handshake with each suite, a stream carrying
// 256 MiB each way intact, the close the server sees, a refused server key, a server that
// never answers, stream ends and resets, and waiting for acknowledgement.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include "common/asio.h"
#include "crypto/hash.h"
#include "quic/stream_state.h"
#include "test_support/co_assert.h"
#include "test_support/quic_peers.h"

namespace lumbrake::quic {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using test_support::read_to_end;
using test_support::run_async;
using namespace asio::experimental::awaitable_operators;  // NOLINT: && on awaitables

struct Peers {
  Endpoint server;
  Endpoint client;
};

Peers make_peers(const asio::any_io_executor& executor, tls13::EngineConfig server_config,
                 const udp::endpoint& where = test_support::loopback()) {
  auto server = Endpoint::server(executor, where, ServerOptions{std::move(server_config), {}});
  EXPECT_TRUE(server.has_value());
  auto client = Endpoint::client(executor, udp::endpoint(where.protocol(), 0));
  EXPECT_TRUE(client.has_value());
  return Peers{std::move(server).value(), std::move(client).value()};
}

ConnectOptions client_options(
    const Bytes& server_key = test_support::server_identity().public_key) {
  return ConnectOptions{test_support::client_tls(server_key), {}};
}

// A connected client with one stream open.
struct Session {
  Connection connection;
  BidiStream stream;
};

// Connects the client of `peers` to its server and opens a stream; nullopt (the failure
// already recorded) if either step fails.
asio::awaitable<std::optional<Session>> open_session(Peers& peers) {
  auto connection = co_await peers.client.connect(peers.server.local_endpoint(), client_options());
  CO_ASSERT_OK(connection, std::nullopt);
  auto stream = co_await connection->open_bi();
  CO_ASSERT_OK(stream, std::nullopt);
  co_return Session{std::move(connection).value(), std::move(stream).value()};
}

class SuiteHandshake : public ::testing::TestWithParam<const crypto::CipherSuite*> {};

// Each suite, forced by the server, completes with it; data crosses a key update (both sides
// derive the next phase with "quic ku" over the suite's HKDF); then the client closes with
// code 0 and "client is done" and the server sees exactly that close.
TEST_P(SuiteHandshake, CompletesAndTheServerSeesTheCleanClose) {
  const crypto::CipherSuite* suite = GetParam();
  run_async([suite](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peers peers = make_peers(ex, test_support::server_tls(suite));
    auto connection =
        co_await peers.client.connect(peers.server.local_endpoint(), client_options());
    CO_ASSERT_OK(connection);
    EXPECT_EQ(connection->handshake().suite, suite);
    EXPECT_EQ(connection->handshake().alpn, "lumbrake");
    EXPECT_EQ(connection->handshake().peer_certificates,
              std::vector<Bytes>{test_support::server_identity().certificate});
    EXPECT_FALSE(connection->handshake().after_retry);  // far below the Retry threshold

    auto accepted = co_await peers.server.accept();
    CO_ASSERT_OK(accepted);
    EXPECT_EQ(accepted->handshake().suite, suite);
    EXPECT_EQ(accepted->handshake().peer_certificates,
              std::vector<Bytes>{test_support::client_identity().certificate});
    EXPECT_FALSE(accepted->handshake().after_retry);
    const EndpointStats stats = co_await peers.server.stats();
    EXPECT_EQ(stats.retries_sent, 0u);

    auto stream = co_await connection->open_bi();
    CO_ASSERT_OK(stream);
    const Bytes before(100'000, 0xb0);
    const Bytes after(100'000, 0xaf);
    auto first = co_await stream->send.write_all(before);
    EXPECT_TRUE(first.has_value());
    auto served = co_await accepted->accept_bi();
    CO_ASSERT_OK(served);
    Bytes got(before.size());
    std::size_t have = 0;
    while (have < before.size()) {
      auto n = co_await served->recv.read_some(std::span(got).subspan(have));
      CO_ASSERT_OK(n);
      if (*n == 0) co_return;
      have += *n;
    }
    auto updated = co_await connection->update_keys();
    EXPECT_TRUE(updated.has_value()) << updated.error().message;
    auto second = co_await stream->send.write_all(after);
    EXPECT_TRUE(second.has_value());
    auto finished = co_await stream->send.finish();
    EXPECT_TRUE(finished.has_value());
    for (;;) {
      auto n = co_await served->recv.read_some(std::span(got).subspan(0, 7000));
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      for (std::size_t i = 0; i < *n; ++i) EXPECT_EQ(got[i], 0xaf);
      have += *n;
    }
    EXPECT_EQ(have, before.size() + after.size());

    connection->close(0, "client is done");
    co_await peers.client.wait_idle();
    QuicError seen = co_await accepted->closed();
    EXPECT_EQ(seen.kind, QuicError::Kind::Closed);
    CO_ASSERT_OK(seen.close);
    EXPECT_TRUE(seen.close->by_peer);
    EXPECT_EQ(seen.close->type, ConnectionClose::Type::Application);
    EXPECT_EQ(seen.close->code, 0u);
    EXPECT_EQ(seen.close->reason, "client is done");
    EXPECT_EQ(seen.message, "closed by peer: application error 0: client is done");
  });
}

INSTANTIATE_TEST_SUITE_P(AllSuites, SuiteHandshake,
                         ::testing::Values(&crypto::kTls13ChaCha20Poly1305Blake3,
                                           &crypto::kTls13ChaCha20Poly1305Sha256,
                                           &crypto::kTls13Aes256GcmSha384,
                                           &crypto::kTls13Aes128GcmSha256),
                         [](const ::testing::TestParamInfo<const crypto::CipherSuite*>& param) {
                           return "suite_" + std::to_string(param.param->code_point);
                         });

// Sends `total` pseudo-random bytes and finishes; returns their SHA-256.
asio::awaitable<Bytes> send_bytes(SendStream stream, std::uint64_t total, std::uint64_t seed) {
  test_support::ByteSource source(seed);
  auto hash = crypto::hash_algorithm(crypto::HashKind::Sha256).start();
  Bytes chunk(256 * 1024);
  for (std::uint64_t sent = 0; sent < total;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
    source.fill(std::span(chunk.data(), n));
    hash.update(ByteView(chunk.data(), n));
    auto written = co_await stream.write_all(ByteView(chunk.data(), n));
    CO_ASSERT_OK(written, Bytes{});
    sent += n;
  }
  auto finished = co_await stream.finish();
  EXPECT_TRUE(finished.has_value()) << finished.error().message;
  co_return std::move(hash).finish();
}

// Reads to the end of the stream; returns the byte count and the SHA-256.
asio::awaitable<std::pair<std::uint64_t, Bytes>> receive_bytes(RecvStream stream) {
  auto hash = crypto::hash_algorithm(crypto::HashKind::Sha256).start();
  Bytes buffer(100'000);  // not a power of two: reads straddle packets and chunks
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    EXPECT_TRUE(n.has_value()) << n.error().message;
    if (!n || *n == 0) break;
    hash.update(ByteView(buffer.data(), *n));
    total += *n;
  }
  co_return std::pair{total, std::move(hash).finish()};
}

// A client's connection leaves its endpoint as soon as its close is out, whichever side closed:
// the client endpoint answers nothing for connections it does not know and its socket closes
// with them, so it keeps no closing or draining period. A server's connection stays for its
// period, to answer late packets with its close again.
TEST(Close, ClientConnectionsEndAtOnceServerConnectionsWaitOutTheirPeriod) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peers peers = make_peers(ex, test_support::server_tls());
    for (const bool client_closes : {true, false}) {
      const char* const closer = client_closes ? "the client closes" : "the server closes";
      auto client = co_await peers.client.connect(peers.server.local_endpoint(), client_options());
      auto server = co_await peers.server.accept();
      EXPECT_TRUE(client.has_value() && server.has_value()) << closer;
      if (!client || !server) co_return;
      (client_closes ? *client : *server).close(7, "done here");
      // Whether it has the close yet or not, the server still holds its connection.
      EXPECT_EQ((co_await peers.server.stats()).connections, 1u) << closer;
      const QuicError seen = co_await (client_closes ? *server : *client).closed();
      EXPECT_EQ(seen.message, "closed by peer: application error 7: done here") << closer;
      EXPECT_EQ((co_await peers.client.stats()).connections, 0u) << closer;
      co_await peers.server.wait_idle();
    }
  });
}

// Opens a session between `peers` and sends `total` bytes each way on one stream, both
// directions at once, each side sending its own data while it reads the other's; checks both
// arrived intact (by SHA-256) and closes.
asio::awaitable<void> exchange_both_ways(Peers& peers, std::uint64_t total) {
  auto session = co_await open_session(peers);
  if (!session) co_return;
  // What a side sent (its hash), and what it received (count and hash).
  using Outcome = std::pair<Bytes, std::pair<std::uint64_t, Bytes>>;
  const auto send_and_receive = [total](BidiStream& stream,
                                        std::uint64_t seed) -> asio::awaitable<Outcome> {
    auto [sent, received] =
        co_await (send_bytes(stream.send, total, seed) && receive_bytes(stream.recv));
    co_return Outcome{std::move(sent), std::move(received)};
  };
  auto server_side = [&peers, &send_and_receive]() -> asio::awaitable<Outcome> {
    auto accepted = co_await peers.server.accept();
    CO_ASSERT_OK(accepted, Outcome{});
    auto stream = co_await accepted->accept_bi();
    CO_ASSERT_OK(stream, Outcome{});
    co_return co_await send_and_receive(*stream, 2);
  };
  auto [client, server] = co_await (send_and_receive(session->stream, 1) && server_side());
  const auto& [client_sent_hash, client_received] = client;
  const auto& [server_sent_hash, server_received] = server;

  EXPECT_EQ(client_received.first, total);
  EXPECT_EQ(server_received.first, total);
  EXPECT_EQ(client_received.second, server_sent_hash);
  EXPECT_EQ(server_received.second, client_sent_hash);
  EXPECT_NE(client_sent_hash, server_sent_hash);
  session->connection.close(0, "client is done");
  co_await peers.client.wait_idle();
}

TEST(Transfer, TwoHundredFiftySixMebibytesEachWayArriveIntact) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peers peers = make_peers(ex, test_support::server_tls());
    co_await exchange_both_ways(peers, 256ull * 1024 * 1024);
  });
}

// Both endpoints made on the caller's strand run on it, and the caller's stream operations run
// in place rather than on another strand: 16 MiB each way arrive intact while four threads take
// turns at the strand.
TEST(Transfer, EndpointsOnTheCallersStrandShareItAndMoveDataIntact) {
  run_async(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        const asio::any_io_executor strand = asio::make_strand(ex);
        const auto on_strand = [strand]() -> asio::awaitable<void> {
          Peers peers = make_peers(strand, test_support::server_tls());
          co_await exchange_both_ways(peers, 16 * 1024 * 1024);
        };
        co_await asio::co_spawn(strand, on_strand(), asio::use_awaitable);
      },
      4);
}

// A reader on its own executor, away from its connection's strand, takes what has arrived and
// gives it back as credit: through windows far smaller than a credit batch (so only the credit
// given when the reader finds nothing left keeps the data coming), 4 MiB arrive intact, read
// 4,000 bytes at a time.
TEST(Transfer, AReaderAwayFromItsConnectionGivesCreditThroughASmallWindow) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const asio::any_io_executor connections = asio::make_strand(ex);
    Peers peers = make_peers(connections, test_support::server_tls());
    ConnectOptions small_window = client_options();
    small_window.transport.idle_timeout = std::chrono::seconds(5);
    small_window.transport.initial_max_data = 48 * 1024;
    small_window.transport.initial_max_stream_data = 32 * 1024;
    small_window.transport.max_window = 48 * 1024;
    small_window.transport.max_stream_window = 32 * 1024;
    static_assert(StreamState::kCreditBatch > 48 * 1024);
    auto connection =
        co_await peers.client.connect(peers.server.local_endpoint(), std::move(small_window));
    CO_ASSERT_OK(connection);
    auto stream = co_await connection->open_bi();
    CO_ASSERT_OK(stream);
    constexpr std::uint64_t kTotal = 4 * 1024 * 1024;
    auto server_side = [&peers]() -> asio::awaitable<Bytes> {
      auto accepted = co_await peers.server.accept();
      if (!accepted) co_return Bytes{};
      auto server_stream = co_await accepted->accept_bi();
      if (!server_stream) co_return Bytes{};
      co_return co_await send_bytes(server_stream->send, kTotal, 3);
    };
    auto client_side = [&stream]() -> asio::awaitable<std::pair<std::uint64_t, Bytes>> {
      const Bytes hello = {'h', 'i'};  // the server learns of the stream from its first bytes
      auto written = co_await stream->send.write_all(hello);
      EXPECT_TRUE(written.has_value());
      auto hash = crypto::hash_algorithm(crypto::HashKind::Sha256).start();
      Bytes buffer(4000);
      std::uint64_t total = 0;
      for (;;) {
        auto n = co_await stream->recv.read_some(buffer);
        EXPECT_TRUE(n.has_value()) << n.error().message;
        if (!n || *n == 0) break;
        hash.update(ByteView(buffer.data(), *n));
        total += *n;
      }
      co_return std::pair{total, std::move(hash).finish()};
    };
    // The reading coroutine runs on the test's executor, not on the connections' strand.
    auto [sent_hash, received] =
        co_await (asio::co_spawn(connections, server_side(), asio::use_awaitable) && client_side());
    EXPECT_EQ(received.first, kTotal);
    EXPECT_EQ(received.second, sent_hash);
    connection->close(0, "client is done");
    co_await peers.client.wait_idle();
  });
}

TEST(Failure, AWrongPinnedKeyFailsWithPublicKeyMismatchOnBothSides) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peers peers = make_peers(ex, test_support::server_tls());
    const Bytes wrong_key = test_support::client_identity().public_key;
    auto connection =
        co_await peers.client.connect(peers.server.local_endpoint(), client_options(wrong_key));
    EXPECT_FALSE(connection.has_value());
    if (connection) co_return;
    const QuicError& error = connection.error();
    EXPECT_NE(error.message.find("Public Key Mismatch"), std::string::npos) << error.message;
    CO_ASSERT_OK(error.close);
    EXPECT_FALSE(error.close->by_peer);
    EXPECT_EQ(error.close->code, 0x100u + 42u);         // CRYPTO_ERROR bad_certificate
    EXPECT_EQ(error.close->reason, "bad_certificate");  // what the server is told
    co_await peers.client.wait_idle();
  });
}

// A server at its connection limit drops new Initials until a connection has gone.
TEST(Failure, AServerAtItsConnectionLimitTakesNoMoreUntilOneLeaves) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ServerOptions limited{test_support::server_tls(), {}};
    limited.max_connections = 1;
    auto server = Endpoint::server(ex, test_support::loopback(), std::move(limited));
    CO_ASSERT_OK(server);
    std::vector<Connection> held;  // a server connection closes when its last handle goes
    auto accepting = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto accepted = co_await server->accept();
        if (!accepted) co_return;
        held.push_back(std::move(accepted).value());
      }
    };
    asio::co_spawn(ex, accepting(), asio::detached);
    auto client = Endpoint::client(ex, udp::endpoint(udp::v4(), 0));
    CO_ASSERT_OK(client);

    auto first = co_await client->connect(server->local_endpoint(), client_options());
    CO_ASSERT_OK(first);
    ConnectOptions impatient = client_options();
    impatient.transport.idle_timeout = 1500ms;
    auto second = co_await client->connect(server->local_endpoint(), impatient);
    EXPECT_FALSE(second.has_value());
    if (!second) {
      EXPECT_EQ(second.error().kind, QuicError::Kind::TimedOut) << second.error().message;
    }

    first->close(0, "client is done");
    held.clear();
    co_await server->wait_idle();
    auto third = co_await client->connect(server->local_endpoint(), client_options());
    EXPECT_TRUE(third.has_value());
    if (third) third->close(0, "client is done");
    co_await client->wait_idle();
  });
}

// A UDP socket that reads and never answers: the attempt ends after the idle timeout.
TEST(Failure, AServerThatNeverAnswersTimesOut) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    udp::socket silent(ex, test_support::loopback());
    auto client = Endpoint::client(ex, udp::endpoint(udp::v4(), 0));
    CO_ASSERT_OK(client);
    ConnectOptions options = client_options();
    options.transport.idle_timeout = 1500ms;
    const auto start = std::chrono::steady_clock::now();
    auto connection = co_await client->connect(silent.local_endpoint(), std::move(options));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(connection.has_value());
    if (connection) co_return;
    EXPECT_EQ(connection.error().kind, QuicError::Kind::TimedOut) << connection.error().message;
    EXPECT_NE(connection.error().message.find("timed out"), std::string::npos);
    EXPECT_GE(waited, 1400ms);
    EXPECT_LT(waited, 10s);
    co_await client->wait_idle();
  });
}

TEST(Settings, DefaultsAreThirtySecondsIdleAndBulkWindows) {
  const TransportSettings settings;
  EXPECT_EQ(settings.idle_timeout, 30s);
  EXPECT_FALSE(settings.handshake_timeout.has_value());  // follows the idle timeout
  EXPECT_EQ(settings.initial_max_data, 16u << 20);
  EXPECT_EQ(settings.initial_max_stream_data, 8u << 20);
  EXPECT_GE(settings.max_incoming_bidi_streams, 1u);
}

const Bytes& small_reply() {
  static const Bytes reply = {'o', 'k', '!'};
  return reply;
}

// Small messages both ways on IPv6 loopback, the end of stream seen as 0, and a write after
// finish refused.
TEST(Streams, EchoOverIpv6EndsWithZeroAndRefusesWritesAfterFinish) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peers peers =
        make_peers(ex, test_support::server_tls(), udp::endpoint(asio::ip::make_address("::1"), 0));
    auto session = co_await open_session(peers);
    if (!session) co_return;
    auto* connection = &session->connection;
    auto* stream = &session->stream;
    const std::string hello = "hello over quic";
    auto sent = co_await stream->send.write_all(
        ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    EXPECT_TRUE(sent.has_value());

    auto accepted = co_await peers.server.accept();
    CO_ASSERT_OK(accepted);
    auto server_stream = co_await accepted->accept_bi();
    CO_ASSERT_OK(server_stream);
    std::string got;
    while (got.size() < hello.size()) {
      std::array<std::uint8_t, 4> small{};
      auto n = co_await server_stream->recv.read_some(small);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(small.data()), *n);
    }
    EXPECT_EQ(got, hello);
    auto replied = co_await server_stream->send.write_all(ByteView(small_reply()));
    EXPECT_TRUE(replied.has_value());
    auto server_finished = co_await server_stream->send.finish();
    EXPECT_TRUE(server_finished.has_value());

    auto reply = co_await read_to_end(stream->recv);
    EXPECT_EQ(reply.first, small_reply());
    EXPECT_FALSE(reply.second.has_value());
    auto client_finished = co_await stream->send.finish();
    EXPECT_TRUE(client_finished.has_value());
    auto late = co_await stream->send.write(ByteView(small_reply()));
    EXPECT_FALSE(late.has_value());
    std::array<std::uint8_t, 8> rest{};
    auto end = co_await server_stream->recv.read_some(rest);
    EXPECT_TRUE(end.has_value());
    if (end) {
      EXPECT_EQ(*end, 0u);
    }
    connection->close(0, "client is done");
    co_await peers.client.wait_idle();
  });
}

// A read that loses a race against a timer (the || of two awaitables) is cancelled, consumes
// nothing, and the next read returns everything that arrives later.
TEST(Streams, ACancelledReadConsumesNothing) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peers peers = make_peers(ex, test_support::server_tls());
    auto session = co_await open_session(peers);
    if (!session) co_return;
    auto* connection = &session->connection;
    auto* stream = &session->stream;
    const Bytes hello = {'h', 'i'};
    auto sent = co_await stream->send.write_all(hello);
    EXPECT_TRUE(sent.has_value());
    auto accepted = co_await peers.server.accept();
    CO_ASSERT_OK(accepted);
    auto server_stream = co_await accepted->accept_bi();
    CO_ASSERT_OK(server_stream);

    std::array<std::uint8_t, 16> buffer{};
    asio::steady_timer timer(ex, 50ms);
    auto raced = co_await (stream->recv.read_some(buffer) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);  // the timer won: nothing was there to read

    auto replied = co_await server_stream->send.write_all(hello);
    EXPECT_TRUE(replied.has_value());
    auto read = co_await stream->recv.read_some(buffer);
    EXPECT_TRUE(read.has_value());
    if (read) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read)), hello);
    }
    connection->close(0, "client is done");
    co_await peers.client.wait_idle();
  });
}

// Bytes the peer has acknowledged stay readable on its side when a reset follows at once; the
// reset then ends its read with our code, our later writes fail, and the other direction of
// the stream goes on.
TEST(Streams, AResetAfterAcknowledgedBytesEndsThePeersReadWithItsCode) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peers peers = make_peers(ex, test_support::server_tls());
    auto session = co_await open_session(peers);
    if (!session) co_return;
    const Bytes partial = {5, 0, 0, 0, 0, 0, 0, 0, 1};
    auto sent = co_await session->stream.send.write_all(partial);
    EXPECT_TRUE(sent.has_value());
    auto acknowledged = co_await session->stream.send.wait_acknowledged();
    EXPECT_TRUE(acknowledged.has_value()) << acknowledged.error().message;
    auto reset = co_await session->stream.send.reset(42);
    EXPECT_TRUE(reset.has_value()) << reset.error().message;
    auto late = co_await session->stream.send.write(partial);
    EXPECT_FALSE(late.has_value());
    if (!late) {
      EXPECT_EQ(late.error().kind, QuicError::Kind::Stream);
      EXPECT_EQ(late.error().message, "stream reset locally with error code 42");
    }

    auto accepted = co_await peers.server.accept();
    CO_ASSERT_OK(accepted);
    auto server_stream = co_await accepted->accept_bi();
    CO_ASSERT_OK(server_stream);
    auto [received, ended] = co_await read_to_end(server_stream->recv);
    EXPECT_EQ(received, partial);
    EXPECT_TRUE(ended.has_value());
    if (ended) {
      EXPECT_EQ(ended->kind, QuicError::Kind::Stream);
      EXPECT_EQ(ended->message, "stream reset by peer with error code 42");
    }

    auto replied = co_await server_stream->send.write_all(ByteView(small_reply()));
    EXPECT_TRUE(replied.has_value());
    auto finished = co_await server_stream->send.finish();
    EXPECT_TRUE(finished.has_value());
    auto reply = co_await read_to_end(session->stream.recv);
    EXPECT_EQ(reply.first, small_reply());
    EXPECT_FALSE(reply.second.has_value());
    session->connection.close(0, "client is done");
    co_await peers.client.wait_idle();
  });
}

// A close drops stream data not yet sent; data the peer has acknowledged is all on its side, so
// waiting for the acknowledgement before closing delivers more than a congestion window.
TEST(Streams, AcknowledgedBytesAreAllReadableAfterAnImmediateClose) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peers peers = make_peers(ex, test_support::server_tls());
    auto session = co_await open_session(peers);
    if (!session) co_return;
    Bytes data(300'000);
    test_support::ByteSource(7).fill(data);
    auto sent = co_await session->stream.send.write_all(data);
    EXPECT_TRUE(sent.has_value());
    auto accepted = co_await peers.server.accept();
    CO_ASSERT_OK(accepted);
    auto server_stream = co_await accepted->accept_bi();
    CO_ASSERT_OK(server_stream);

    auto acknowledged = co_await session->stream.send.wait_acknowledged();
    EXPECT_TRUE(acknowledged.has_value()) << acknowledged.error().message;
    session->connection.close(9, "bye");
    auto [received, ended] = co_await read_to_end(server_stream->recv);
    EXPECT_EQ(received, data);
    EXPECT_TRUE(ended.has_value());
    if (ended) {
      EXPECT_EQ(ended->kind, QuicError::Kind::Closed);
      EXPECT_EQ(ended->message, "closed by peer: application error 9: bye");
    }
    co_await peers.client.wait_idle();
  });
}

}  // namespace
}  // namespace lumbrake::quic
