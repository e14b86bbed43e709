// The real lumbrake-server serve command against clients that do what a good client never does,
// made of our QUIC endpoint and the protocol's encoder: frames too large or undecodable and
// manifests beyond their limits are refused with an Error that says why and a close with code
// 2; a frame that arrives too slowly and a client that takes nothing are closed with code 3; a
// client that finishes its stream early still gets its whole run; its texts are logged escaped
// and cut; an address holds a few connections and no second stream, and a full server closes an
// idle session rather than turn a new client away. The timeouts are set small by options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/asio.h"
#include "common/blob_digest.h"
#include "protocol/channel.h"
#include "protocol/encoding.h"
#include "protocol/frame.h"
#include "quic/channel_stream.h"
#include "server/serve.h"
#include "server_peer.h"
#include "test_support/quic_peers.h"
#include "test_support/temp_dir.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using test_support::run_async;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

// A client of the server with its patch stream open, from a loopback address of its choice.
struct Client {
  quic::Endpoint endpoint;
  quic::Connection connection;
  quic::BidiStream stream;
  MessageChannel channel;
};

// A client whose receive windows hold `window` bytes: it takes little before it must read.
quic::TransportSettings small_windows(std::uint64_t window) {
  quic::TransportSettings transport;
  transport.initial_max_stream_data = window;
  transport.initial_max_data = window;
  transport.max_stream_window = window;
  transport.max_window = window;
  return transport;
}

asio::awaitable<quic::Result<Client>> try_connect(const test_support::ServerPeer& peer,
                                                  const std::string& from,
                                                  quic::TransportSettings transport = {}) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoint =
      quic::Endpoint::client(executor, asio::ip::udp::endpoint(asio::ip::make_address(from), 0));
  if (!endpoint) co_return std::move(endpoint).error();
  const crypto::Bytes server_key(peer.key().public_key.begin(), peer.key().public_key.end());
  quic::ConnectOptions options{test_support::client_tls(server_key), transport};
  auto connection = co_await endpoint->connect(peer.endpoint(), std::move(options));
  if (!connection) co_return std::move(connection).error();
  auto stream = co_await connection->open_bi();
  if (!stream) co_return std::move(stream).error();
  auto halves = quic::make_channel_stream(*stream);
  co_return Client{std::move(endpoint).value(), std::move(connection).value(),
                   std::move(stream).value(),
                   MessageChannel(std::move(halves.send), std::move(halves.receive))};
}

asio::awaitable<std::optional<Client>> connect(const test_support::ServerPeer& peer,
                                               const std::string& from = "127.0.0.1",
                                               quic::TransportSettings transport = {}) {
  auto client = co_await try_connect(peer, from, transport);
  EXPECT_TRUE(client.has_value()) << client.error().message;
  if (!client) co_return std::nullopt;
  co_return std::move(client).value();
}

asio::awaitable<void> send(Client& client, const Message& message) {
  auto sent = co_await client.channel.send_message(message);
  EXPECT_TRUE(sent.has_value()) << sent.error().to_string();
}

// The next message, which must be one.
asio::awaitable<Message> receive(Client& client) {
  auto received = co_await client.channel.receive_message();
  EXPECT_TRUE(received.has_value()) << received.error().to_string();
  if (!received || !received->has_value()) co_return msg::Error{"no message"};
  co_return std::move(**received);
}

// Sends the empty manifest and takes the offer.
asio::awaitable<void> take_offer(Client& client) {
  const Message manifest = msg::CurrentManifest{};
  co_await send(client, manifest);
  const Message offer = co_await receive(client);
  EXPECT_TRUE(std::holds_alternative<msg::PatchesReady>(offer)) << render_diagnostic(offer);
}

// Reads the operations up to Done; how many there were.
asio::awaitable<std::size_t> read_run(Client& client) {
  std::size_t operations = 0;
  for (;;) {
    const Message message = co_await receive(client);
    if (std::holds_alternative<msg::Done>(message)) co_return operations;
    if (std::holds_alternative<msg::Error>(message)) {
      ADD_FAILURE() << render_diagnostic(message);
      co_return operations;
    }
    ++operations;
  }
}

// The application close that ended the client's connection: its code and reason.
asio::awaitable<std::pair<std::uint64_t, std::string>> close_of(Client& client) {
  const quic::QuicError end = co_await client.connection.closed();
  EXPECT_TRUE(end.close.has_value()) << end.message;
  if (!end.close) co_return std::pair(~std::uint64_t{0}, end.message);
  EXPECT_TRUE(end.close->by_peer);
  EXPECT_EQ(end.close->type, quic::ConnectionClose::Type::Application);
  co_return std::pair(end.close->code, end.close->reason);
}

// Whether `operation` is still waiting after `pause`.
template <typename T>
asio::awaitable<bool> still_waiting(asio::awaitable<T> operation, std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  auto waiting = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(operation) || std::move(waiting));
  co_return first.index() == 1;
}

class ServeLimitsTest : public ::testing::Test {
 protected:
  // A release of one small file, served with `options`.
  void start(std::vector<std::string> options = {}) {
    write_file(dir_ / "release" / "a.txt", "the release\n");
    start_release(std::move(options));
  }
  void start_release(std::vector<std::string> options) {
    peer_.serve(dir_ / "release", std::move(options));
    ASSERT_TRUE(peer_.listening()) << peer_.log();
  }

  // A good client from `from` gets the whole release.
  void expect_served(const std::string& from = "127.0.0.1") {
    run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
      auto client = co_await connect(peer_, from);
      if (!client) co_return;
      co_await take_offer(*client);
      const Message go = msg::SendPatches{};
      co_await send(*client, go);
      const std::size_t operations = co_await read_run(*client);
      EXPECT_GE(operations, 1u);
      client->connection.close(0, "client is done");
      co_await client->endpoint.wait_idle();
    });
  }

  test_support::TempDir dir_;
  test_support::ServerPeer peer_;
};

Bytes frame_header(std::uint64_t payload_length) {
  const FrameHeader header = encode_frame_header(payload_length);
  return Bytes(header.begin(), header.end());
}

Bytes frame(std::span<const std::uint8_t> payload) {
  Bytes bytes = frame_header(payload.size());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

Bytes manifest_frame(const Manifest& manifest) {
  MessageEncoder encoder;
  const Message message = msg::CurrentManifest{manifest};
  return frame(encoder.encode(message));
}

// `count` entries whose paths are `path_bytes` long (at least 5).
Manifest manifest_of(std::size_t count, std::size_t path_bytes) {
  Manifest manifest;
  for (std::size_t i = 0; i < count; ++i) {
    std::string path = fmt::format("{:05}", i);
    path.resize(std::max(path_bytes, path.size()), 'p');
    manifest.entries[ManifestPath{path}] = {Digest{}, i};
  }
  return manifest;
}

// The limits for a release of one file with a path of 5 bytes: 4 * 1 + 4096 entries, and
// 4 * 5 + 4096 * 64 path bytes.
constexpr std::uint64_t kEntryLimit = 4100;
constexpr std::uint64_t kPathByteLimit = 262164;

// What a client sends that the protocol does not allow: the server says what was wrong in an
// Error, closes with code 2 and that text, and serves the next client.
TEST_F(ServeLimitsTest, RefusesWhatBreaksTheProtocolAndSaysWhy) {
  const struct {
    const char* name;
    Bytes bytes;
    std::string said;
  } cases[] = {
      {"a frame of 2^40 bytes", frame_header(std::uint64_t{1} << 40),
       "Frame of 1099511627776 bytes exceeds the"},
      {"variant 12", frame(Bytes{12}), "Invalid message variant index 12"},
      {"a manifest of one entry too many", manifest_frame(manifest_of(kEntryLimit + 1, 5)),
       fmt::format("Manifest of {} entries exceeds the limit of {} entries", kEntryLimit + 1,
                   kEntryLimit)},
      {"a manifest whose paths are too long", manifest_frame(manifest_of(2, 140'000)),
       fmt::format("Manifest paths of 280000 bytes exceed the limit of {} bytes", kPathByteLimit)},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([this, &c](asio::any_io_executor) -> asio::awaitable<void> {
      auto client = co_await connect(peer_);
      if (!client) co_return;
      auto written = co_await client->stream.send.write_all(c.bytes);
      EXPECT_TRUE(written.has_value());
      const Message told = co_await receive(*client);
      const auto* error = std::get_if<msg::Error>(&told);
      EXPECT_NE(error, nullptr) << render_diagnostic(told);
      const auto [code, reason] = co_await close_of(*client);
      EXPECT_EQ(code, server::kProtocolErrorCode);
      EXPECT_THAT(reason, HasSubstr(c.said));
      if (error) {
        EXPECT_EQ(error->text, reason);
      }
      co_await client->endpoint.wait_idle();
    });
    EXPECT_TRUE(peer_.wait_for_log("refused: ")) << peer_.log();
  }
  expect_served();
}

// A frame begun and not finished within --frame-timeout is cut with code 3; so is a session
// whose client takes nothing of what it is sent for --stall-timeout.
TEST_F(ServeLimitsTest, ClosesAClientTooSlowToSendOrToTake) {
  write_file(dir_ / "release" / "big", test_support::pseudo_random_content(1 << 20, 4));
  start_release({"--frame-timeout", "1", "--stall-timeout", "1"});
  run_async([this](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = co_await connect(peer_);
    if (!client) co_return;
    const FrameHeader header = encode_frame_header(1000);
    auto written = co_await client->stream.send.write_all(header);
    EXPECT_TRUE(written.has_value());
    const auto [code, reason] = co_await close_of(*client);
    EXPECT_EQ(code, server::kTooSlowCode);
    EXPECT_EQ(reason, "a frame was not whole within 1 s");
    co_await client->endpoint.wait_idle();

    auto taker = co_await connect(peer_, "127.0.0.1", small_windows(64 * 1024));
    if (!taker) co_return;
    co_await take_offer(*taker);
    const Message go = msg::SendPatches{};
    co_await send(*taker, go);
    const auto [stalled_code, stalled_reason] = co_await close_of(*taker);  // it never reads
    EXPECT_EQ(stalled_code, server::kTooSlowCode);
    EXPECT_EQ(stalled_reason, "the client took nothing for 1 s");
    co_await taker->endpoint.wait_idle();
  });
  EXPECT_THAT(peer_.log(), HasSubstr("too slow: a frame was not whole within 1 s"));
  EXPECT_THAT(peer_.log(), HasSubstr("too slow: the client took nothing for 1 s"));
  expect_served();
}

// A client that finishes its side of the stream right after SendPatches, and reads slowly
// through small windows, still gets every operation and Done before the server closes.
TEST_F(ServeLimitsTest, AClientThatFinishesItsStreamEarlyGetsTheWholeRun) {
  static constexpr std::size_t kFiles = 301;
  for (std::size_t i = 0; i < kFiles; ++i) {
    write_file(dir_ / "release" / fmt::format("file-{:03}", i),
               test_support::pseudo_random_content(8000, static_cast<unsigned>(i)));
  }
  start_release({});
  run_async([this](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = co_await connect(peer_, "127.0.0.1", small_windows(64 * 1024));
    if (!client) co_return;
    co_await take_offer(*client);
    const Message go = msg::SendPatches{};
    co_await send(*client, go);
    auto finished = co_await client->stream.send.finish();
    EXPECT_TRUE(finished.has_value());
    const std::size_t operations = co_await read_run(*client);
    EXPECT_EQ(operations, kFiles);
    const auto [code, reason] = co_await close_of(*client);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(reason, "the client finished its stream");
    co_await client->endpoint.wait_idle();
  });
}

// A client's texts reach the log with control characters escaped and cut to 300 bytes; a
// message a client never sends is logged by its kind and size only.
TEST_F(ServeLimitsTest, LogsAClientsTextsEscapedAndCutAndOthersByKindAndSize) {
  start();
  run_async([this](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = co_await connect(peer_);
    if (!client) co_return;
    const Message forged = msg::Error{"bad\nlumbrake-server: forged line\x1b[2J"};
    co_await send(*client, forged);
    const Message long_text = msg::Error{std::string(5000, 'x')};
    co_await send(*client, long_text);
    const Message add = msg::AddPath{ManifestPath{"a"}, Bytes(200'000, 7), 1};
    co_await send(*client, add);
    const Message refused = co_await receive(*client);
    EXPECT_EQ(refused, Message(msg::Error{"Unrecognized message"}));
    const Message ping = msg::Ping{};
    co_await send(*client, ping);
    const Message pong = co_await receive(*client);
    EXPECT_EQ(pong, Message(msg::Pong{}));
    client->connection.close(0, "client is done");
    co_await client->endpoint.wait_idle();
  });
  const std::string log = peer_.log();
  EXPECT_THAT(log, HasSubstr("client reports: bad\\x0alumbrake-server: forged line\\x1b[2J\n"));
  EXPECT_THAT(log, Not(HasSubstr("\nlumbrake-server: forged line")));
  EXPECT_THAT(log, HasSubstr("client reports: " + std::string(300, 'x') + "... (5000 bytes)\n"));
  EXPECT_THAT(log, Not(HasSubstr(std::string(301, 'x'))));
  MessageEncoder encoder;
  const Message add = msg::AddPath{ManifestPath{"a"}, Bytes(200'000, 7), 1};
  EXPECT_THAT(
      log, HasSubstr(fmt::format("unexpected AddPath of {} bytes\n", encoder.encode(add).size())));
  EXPECT_THAT(log, Not(HasSubstr("AddPath(")));
}

// --max-per-address 2: a third connection from one address is refused at once with
// CONNECTION_REFUSED, one from another address is taken; no connection gets a second stream.
TEST_F(ServeLimitsTest, AnAddressHoldsItsShareOfConnectionsAndOneStreamEach) {
  start({"--max-per-address", "2"});
  run_async([this](asio::any_io_executor) -> asio::awaitable<void> {
    auto first = co_await connect(peer_);
    auto second = co_await connect(peer_);
    if (!first || !second) co_return;
    co_await take_offer(*first);
    co_await take_offer(*second);
    auto third = co_await try_connect(peer_, "127.0.0.1");
    EXPECT_FALSE(third.has_value());
    if (!third) {
      EXPECT_TRUE(third.error().close.has_value()) << third.error().message;
      if (third.error().close) {
        EXPECT_EQ(third.error().close->type, quic::ConnectionClose::Type::Transport);
        EXPECT_EQ(third.error().close->code, std::uint64_t{NGTCP2_CONNECTION_REFUSED});
      }
    }
    auto elsewhere = co_await connect(peer_, "127.0.0.2");
    if (!elsewhere) co_return;
    co_await take_offer(*elsewhere);
    // The server grants its clients one stream: a second one is never opened.
    const bool refused_stream = co_await still_waiting(first->connection.open_bi(), 300ms);
    EXPECT_TRUE(refused_stream);
    for (Client* client : {&*first, &*second, &*elsewhere}) {
      client->connection.close(0, "client is done");
      co_await client->endpoint.wait_idle();
    }
  });
}

// --max-connections 2, both held: one session at work (its client reads nothing for now) and
// one that only pings at the offer. A new client gets in: the idle session is closed with code
// 4, the one at work is not and goes on to Done.
TEST_F(ServeLimitsTest, AFullServerClosesAnIdleSessionToLetANewClientIn) {
  write_file(dir_ / "release" / "a.txt", "the release\n");
  write_file(dir_ / "release" / "big", test_support::pseudo_random_content(1 << 20, 5));
  start_release({"--max-connections", "2"});
  run_async([this](asio::any_io_executor) -> asio::awaitable<void> {
    auto working = co_await connect(peer_, "127.0.0.2", small_windows(64 * 1024));
    auto idle = co_await connect(peer_, "127.0.0.3");
    if (!working || !idle) co_return;
    co_await take_offer(*working);
    const Message go = msg::SendPatches{};
    co_await send(*working, go);
    const Message first_operation = co_await receive(*working);  // its run has begun
    EXPECT_TRUE(std::holds_alternative<msg::AddPath>(first_operation));
    co_await take_offer(*idle);
    const Message ping = msg::Ping{};
    co_await send(*idle, ping);
    const Message pong = co_await receive(*idle);
    EXPECT_EQ(pong, Message(msg::Pong{}));

    auto newcomer = co_await connect(peer_, "127.0.0.4");
    if (!newcomer) co_return;
    const auto [code, reason] = co_await close_of(*idle);
    EXPECT_EQ(code, server::kMadeRoomCode);
    EXPECT_EQ(reason, "the server is full: an idle session makes room for another client");
    co_await take_offer(*newcomer);
    co_await send(*newcomer, go);
    const std::size_t newcomer_operations = co_await read_run(*newcomer);
    EXPECT_EQ(newcomer_operations, 2u);
    const std::size_t working_operations = co_await read_run(*working);
    EXPECT_EQ(working_operations, 1u);  // the one after the first
    for (Client* client : {&*working, &*newcomer}) {
      client->connection.close(0, "client is done");
      co_await client->endpoint.wait_idle();
    }
  });
}

// --max-connections 2, both held by sessions at work whose clients read the first operation
// and then nothing. Held up for 5 s, such a session counts as idle: a new client gets in, one of
// them is closed with code 4. Before that, the full server turns a new client away.
TEST_F(ServeLimitsTest, AFullServerClosesASessionItsClientHoldsUp) {
  for (int i = 1; i <= 3; ++i) {
    write_file(dir_ / "release" / fmt::format("big-{}", i),
               test_support::pseudo_random_content(1 << 20, 6 + i));
  }
  start_release({"--max-connections", "2"});
  run_async([this](asio::any_io_executor) -> asio::awaitable<void> {
    std::vector<Client> stuck;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
      auto client = co_await connect(peer_, from, small_windows(64 * 1024));
      if (!client) co_return;
      co_await take_offer(*client);
      const Message go = msg::SendPatches{};
      co_await send(*client, go);
      const Message first_operation = co_await receive(*client);  // its run has begun
      EXPECT_TRUE(std::holds_alternative<msg::AddPath>(first_operation));
      stuck.push_back(std::move(client).value());
    }
    auto refused = co_await try_connect(peer_, "127.0.0.4");
    EXPECT_FALSE(refused.has_value()) << "a session just begun made room";

    asio::steady_timer pause(co_await asio::this_coro::executor, 6s);
    co_await pause.async_wait(asio::use_awaitable);
    auto newcomer = co_await connect(peer_, "127.0.0.4");
    if (!newcomer) co_return;
    auto first = stuck[0].connection.closed();  // named: see common/asio.h
    auto second = stuck[1].connection.closed();
    const auto closed = co_await (std::move(first) || std::move(second));
    const quic::QuicError& end = closed.index() == 0 ? std::get<0>(closed) : std::get<1>(closed);
    EXPECT_TRUE(end.close.has_value()) << end.message;
    if (!end.close) co_return;
    EXPECT_EQ(end.close->code, server::kMadeRoomCode);
    EXPECT_EQ(end.close->reason,
              "the server is full: an idle session makes room for another client");
    co_await take_offer(*newcomer);
    const Message go = msg::SendPatches{};
    co_await send(*newcomer, go);
    EXPECT_EQ(co_await read_run(*newcomer), 3u);
    newcomer->connection.close(0, "client is done");
    co_await newcomer->endpoint.wait_idle();
    for (Client& client : stuck) {
      client.connection.close(0, "client is done");
      co_await client.endpoint.wait_idle();
    }
  });
}

// The connections a server holds under a limit of open files: what was asked for while the
// files suffice with 128 to spare, fewer below that, and never none.
TEST(ConnectionsForOpenFiles, LeaveFilesToSpare) {
  struct Case {
    std::uint64_t open_files;
    std::size_t wanted;
    std::size_t held;
  };
  for (const Case& c : std::vector<Case>{{1 << 20, 4096, 4096},
                                         {4096 + 128, 4096, 4096},
                                         {4096 + 127, 4096, 4095},
                                         {1024, 4096, 896},
                                         {129, 4096, 1},
                                         {128, 4096, 1},
                                         {0, 4096, 1},
                                         {1024, 10, 10}}) {
    EXPECT_EQ(server::connections_for_open_files(c.open_files, c.wanted), c.held)
        << c.open_files << " files, " << c.wanted << " connections wanted";
  }
}

// The kind of each file a run patched, by path ("delta" or "whole"); added files are "added".
asio::awaitable<std::map<std::string, std::string>> patched_kinds(Client& client) {
  std::map<std::string, std::string> kinds;
  for (;;) {
    const Message message = co_await receive(client);
    if (std::holds_alternative<msg::Done>(message)) co_return kinds;
    if (const auto* patch = std::get_if<msg::PatchPath>(&message)) {
      kinds[patch->path.text] = patch->diff.kind == DiffKind::VcDiff ? "delta" : "whole";
    } else if (const auto* add = std::get_if<msg::AddPath>(&message)) {
      kinds[add->path.text] = "added";
    } else {
      ADD_FAILURE() << render_diagnostic(message);
      co_return kinds;
    }
  }
}

// The deltas stored in `cache` (none before it exists).
std::size_t deltas_in(const fs::path& cache) {
  std::size_t count = 0;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(cache, missing)) {
    if (entry.path().extension() == ".vcdiff") ++count;
  }
  return count;
}

// A release of eight files, f1 (8 KiB) to f8 (64 KiB), each a part of a previous release's one
// file "old" and an end of its own, and a client that claims that old content for all of them: the
// server encodes four deltas for it, for the four largest files, and sends the others whole. A
// second client like it gets the four stored ones and four more encoded.
TEST_F(ServeLimitsTest, AClientHasAtMostFourDeltasEncodedForTheLargestFiles) {
  const std::string old = test_support::pseudo_random_content(64 * 1024, 8);
  write_file(dir_ / "previous" / "old", old);
  Manifest claimed;
  for (std::size_t i = 1; i <= 8; ++i) {
    write_file(dir_ / "release" / fmt::format("f{}", i),
               old.substr(0, 8 * 1024 * i) + fmt::format("the end of f{}", i));
    claimed.entries[ManifestPath{fmt::format("f{}", i)}] = {
        blob_digest(dir_ / "previous" / "old").value(), old.size()};
  }
  start_release({"--previous", (dir_ / "previous").string()});
  const auto run = [&]() -> std::map<std::string, std::string> {
    std::map<std::string, std::string> kinds;
    run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
      auto client = co_await connect(peer_);
      if (!client) co_return;
      const Message manifest = msg::CurrentManifest{claimed};
      co_await send(*client, manifest);
      const Message offer = co_await receive(*client);
      EXPECT_TRUE(std::holds_alternative<msg::PatchesReady>(offer)) << render_diagnostic(offer);
      const Message go = msg::SendPatches{};
      co_await send(*client, go);
      kinds = co_await patched_kinds(*client);
      client->connection.close(0, "client is done");
      co_await client->endpoint.wait_idle();
    });
    return kinds;
  };
  const std::map<std::string, std::string> first = run();
  const std::map<std::string, std::string> half = {
      {"f1", "whole"}, {"f2", "whole"}, {"f3", "whole"}, {"f4", "whole"},
      {"f5", "delta"}, {"f6", "delta"}, {"f7", "delta"}, {"f8", "delta"},
  };
  EXPECT_EQ(first, half);
  EXPECT_THAT(peer_.log(), HasSubstr("deltas to encode for this client: 4\n"));
  EXPECT_EQ(deltas_in(peer_.delta_cache()), 4u);
  const std::map<std::string, std::string> second = run();
  for (const auto& [path, kind] : second) EXPECT_EQ(kind, "delta") << path;
  EXPECT_EQ(second.size(), 8u);
  EXPECT_EQ(deltas_in(peer_.delta_cache()), 8u);
}

// A client that leaves while its delta is encoded ends its session at once, and lets go of the
// encode. The old file is a pipe by then, so that the encode waits to open it until the test
// lets it go: it never finishes first.
TEST_F(ServeLimitsTest, AClientThatLeavesWhileItsDeltaIsEncodedLetsGoOfIt) {
  const std::string old = test_support::pseudo_random_content(64 * 1024, 9);
  write_file(dir_ / "previous" / "old", old);
  write_file(dir_ / "release" / "new", old + "more");
  const Manifest claimed = {
      {{ManifestPath{"new"}, {blob_digest(dir_ / "previous" / "old").value(), old.size()}}}};
  start_release({"--previous", (dir_ / "previous").string()});
  fs::remove(dir_ / "previous" / "old");
  ASSERT_EQ(::mkfifo((dir_ / "previous" / "old").c_str(), 0600), 0);
  run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = co_await connect(peer_);
    if (!client) co_return;
    const Message manifest = msg::CurrentManifest{claimed};
    co_await send(*client, manifest);
    EXPECT_TRUE(peer_.wait_for_log("deltas to encode for this client: 1\n")) << peer_.log();
    client->connection.close(0, "client is done");
    co_await client->endpoint.wait_idle();
  });
  EXPECT_TRUE(peer_.wait_for_log("connection ended: the client left while its deltas were encoded"))
      << peer_.log();
  const int gate = ::open((dir_ / "previous" / "old").c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(gate, 0);
  expect_served();
  if (gate >= 0) ::close(gate);
  EXPECT_EQ(deltas_in(peer_.delta_cache()), 0u);
}

// The limits are whole numbers within their bounds; anything else is refused before listening.
TEST_F(ServeLimitsTest, RefusesLimitsOutOfTheirBounds) {
  write_file(dir_ / "release" / "a.txt", "the release\n");
  const struct {
    const char* option;
    const char* value;
    const char* bounds;
  } cases[] = {
      {"--max-connections", "0", "1 to 1048576"}, {"--max-per-address", "many", "1 to 1048576"},
      {"--frame-timeout", "0", "1 to 86400"},     {"--stall-timeout", "-5", "1 to 86400"},
      {"--idle-timeout", "86401", "1 to 86400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    peer_.serve(dir_ / "release", {c.option, c.value});
    EXPECT_FALSE(peer_.listening());
    EXPECT_THAT(peer_.log(), HasSubstr(fmt::format("invalid {} \"{}\"; it takes a number from {}",
                                                   c.option, c.value, c.bounds)));
  }
}

}  // namespace
}  // namespace lumbrake
