// The real lumbrake-server script, started in the background with a script and a record file in a
// temporary directory, against a client made of the client's own connection code: each
// instruction as the client meets it, what the record file holds, the allow-list, the one
// connection it plays to, the IPv6 wildcard taking an IPv4 client, bad frames from the client,
// and the scripts and command lines it refuses before listening.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/network/connect.h"
#include "common/asio.h"
#include "protocol/channel.h"
#include "quic/channel_stream.h"
#include "server/keys.h"
#include "server/options.h"
#include "server/script.h"
#include "server_peer.h"
#include "test_support/hex.h"
#include "test_support/process.h"
#include "test_support/quic_peers.h"
#include "test_support/temp_dir.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::run_async;
using test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

const std::string kServer = LUMBRAKE_BIN_DIR "/lumbrake-server";

// The line the peer prints once it listens, before the address.
constexpr std::string_view kListening = "lumbrake-server: listening on ";

// lumbrake-server script in the background, started with `script` and `options` (127.0.0.1
// with a free port unless they name --listen).
class ScriptPeer : public test_support::ServerPeer {
 public:
  explicit ScriptPeer(const std::string& script,
                      std::vector<std::string> options = {"--listen", "127.0.0.1:0"}) {
    this->script(script, std::move(options));
  }
};

// A client of the peer with its patch stream open: the link, the stream's QUIC handles and the
// message channel on copies of them.
struct Client {
  client::ServerLink link;
  quic::BidiStream stream;
  MessageChannel channel;
};

asio::awaitable<std::optional<Client>> connect(client::ClientConfig config) {
  auto link = co_await client::connect_to_server(std::move(config));
  EXPECT_TRUE(link.has_value()) << link.error().to_string();
  if (!link) co_return std::nullopt;
  auto stream = co_await link->connection.open_bi();
  EXPECT_TRUE(stream.has_value());
  if (!stream) co_return std::nullopt;
  auto halves = quic::make_channel_stream(*stream);
  co_return Client{std::move(link).value(), std::move(stream).value(),
                   MessageChannel(std::move(halves.send), std::move(halves.receive))};
}

asio::awaitable<void> send(Client& client, const Message& message) {
  auto sent = co_await client.channel.send_message(message);
  EXPECT_TRUE(sent.has_value()) << sent.error().to_string();
}

// The next message, which must be one.
asio::awaitable<std::optional<Message>> receive(Client& client) {
  auto received = co_await client.channel.receive_message();
  EXPECT_TRUE(received.has_value()) << received.error().to_string();
  if (!received) co_return std::nullopt;
  EXPECT_TRUE(received->has_value()) << "the stream ended";
  co_return *received;
}

// Every byte until the stream ends, and how it ended ("" when cleanly).
asio::awaitable<std::pair<Bytes, std::string>> read_to_end(quic::RecvStream stream) {
  Bytes all;
  std::array<std::uint8_t, 1024> buffer{};
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::pair(all, n.error().message);
    if (*n == 0) co_return std::pair(all, std::string());
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// How the peer closed the client's connection.
asio::awaitable<std::string> close_seen(Client& client) {
  const quic::QuicError end = co_await client.link.connection.closed();
  co_return end.message;
}

// Closes the client's connection once the peer holds everything the client sent (a close drops
// what is still on its way).
asio::awaitable<void> close_after_delivery(Client& client, std::uint64_t code,
                                           std::string_view reason) {
  auto delivered = co_await client.stream.send.wait_acknowledged();
  EXPECT_TRUE(delivered.has_value());
  client.link.connection.close(code, reason);
  co_await client.link.endpoint.wait_idle();
}

std::string ascii_hex(std::string_view text) {
  return test_support::to_hex(Bytes(text.begin(), text.end()));
}

const Message kEmptyManifest = msg::CurrentManifest{};
const Message kPing = msg::Ping{};
const Message kPong = msg::Pong{};
const Message kSendPatches = msg::SendPatches{};

// Connects a client to the peer, sends the empty manifest that opens a patch run, and runs
// `body` (a coroutine taking the Client&) with it.
template <typename Body>
void run_client(const ScriptPeer& peer, Body body) {
  ASSERT_TRUE(peer.listening()) << peer.log();
  run_async([&peer, &body](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = co_await connect(peer.client_config());
    if (!client) co_return;
    co_await send(*client, kEmptyManifest);
    co_await body(*client);
  });
}

// The peer has ended by itself with `status` and recorded `record`.
void expect_ended(ScriptPeer& peer, int status, const std::string& record) {
  EXPECT_EQ(peer.exit_status(), status) << peer.log();
  EXPECT_EQ(peer.record(), record);
}

TEST(ScriptPeer, PrintsItsKeyAndAddressAndSendsFramesThenClosesAtTheEnd) {
  ScriptPeer peer(
      "# the opening of a patch run\n"
      "expect 0000\n"
      "send 01 06 05 06 07   # PatchesReady 5 of 7\n");
  EXPECT_NE(peer.log().find("lumbrake-server: public key " +
                            server::key_hex(peer.key().public_key) + "\n"),
            std::string::npos)
      << peer.log();
  ASSERT_TRUE(peer.listening()) << peer.log();
  EXPECT_EQ(peer.endpoint().address().to_string(), "127.0.0.1");
  EXPECT_NE(peer.endpoint().port(), 0);
  run_client(peer, [](Client& client) -> asio::awaitable<void> {
    const auto offer = co_await receive(client);
    EXPECT_EQ(offer, Message(msg::PatchesReady{5, 7}));
    const std::string end = co_await close_seen(client);
    EXPECT_EQ(end, "closed by peer: application error 0: script done");
  });
  expect_ended(peer, 0, "0000\n");
}

TEST(ScriptPeer, RawBytesGoOutAsTheyStand) {
  ScriptPeer peer(
      "expect any\n"
      "raw 01000000            # a Ping frame in two pieces\n"
      "raw 00000000 07\n"
      "raw 05 00 00           # and the start of a header\n");
  run_client(peer, [](Client& client) -> asio::awaitable<void> {
    const auto [bytes, end] = co_await read_to_end(client.stream.recv);
    EXPECT_EQ(test_support::to_hex(bytes), "010000000000000007050000");
    EXPECT_EQ(end, "closed by peer: application error 0: script done");
  });
  expect_ended(peer, 0, "0000\n");
}

// Pings are recorded and answered with Pong, and expect looks past them.
TEST(ScriptPeer, ExpectMatchesPayloadsPastAnsweredPings) {
  ScriptPeer peer(
      "expect 0000\n"
      "expect 02\n"
      "expect any\n");
  run_client(peer, [](Client& client) -> asio::awaitable<void> {
    co_await send(client, kPing);
    co_await send(client, kSendPatches);
    const Message error = msg::Error{"Unrecognized message"};
    co_await send(client, error);
    const auto pong = co_await receive(client);
    EXPECT_EQ(pong, kPong);
    const std::string end = co_await close_seen(client);
    EXPECT_EQ(end, "closed by peer: application error 0: script done");
  });
  expect_ended(peer, 0, "0000\n07\n02\n0914" + ascii_hex("Unrecognized message") + "\n");
}

// A failed expectation ends the peer with status 1 and names the line, what it expected and
// what it got; the client sees it as the reason of the peer's close.
TEST(ScriptPeer, AFailedExpectationNamesTheLineAndBothPayloads) {
  const struct {
    std::string script;
    bool client_closes;  // after the manifest; else it sends SendPatches and waits
    std::string failure;
  } cases[] = {
      {"expect any\nexpect 0000\n", false, "line 2: expected 0000, received 02"},
      {"# two lines of comment\n\nexpect any\nexpect 02\n", true,
       "line 4: expected 02, received nothing: closed by peer: application error 0: client is "
       "done"},
  };
  for (const auto& c : cases) {
    ScriptPeer peer(c.script);
    run_client(peer, [&c](Client& client) -> asio::awaitable<void> {
      if (c.client_closes) {
        co_await close_after_delivery(client, 0, "client is done");
        co_return;
      }
      co_await send(client, kSendPatches);
      const std::string end = co_await close_seen(client);
      EXPECT_EQ(end, "closed by peer: application error 2: " + c.failure);
    });
    EXPECT_EQ(peer.exit_status(), 1) << c.script;
    EXPECT_NE(peer.log().find("lumbrake-server: " + c.failure + "\n"), std::string::npos)
        << peer.log();
  }
}

TEST(ScriptPeer, SleepHoldsTheNextInstructionBack) {
  ScriptPeer peer(
      "expect any\n"
      "sleep 300\n"
      "send 08\n");
  const auto before = std::chrono::steady_clock::now();  // before the client's first frame
  run_client(peer, [](Client& client) -> asio::awaitable<void> {
    const auto pong = co_await receive(client);
    EXPECT_EQ(pong, kPong);
  });
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  expect_ended(peer, 0, "0000\n");
}

// finish ends the peer's side cleanly, after which Pings go unanswered; wait-close records the
// client's close with its reason escaped.
TEST(ScriptPeer, FinishEndsTheStreamAndWaitCloseRecordsTheClientsClose) {
  ScriptPeer peer(
      "expect 0000\n"
      "send 08\n"
      "finish\n"
      "wait-close\n");
  run_client(peer, [](Client& client) -> asio::awaitable<void> {
    const auto pong = co_await receive(client);
    EXPECT_EQ(pong, kPong);
    auto end = co_await client.channel.receive_message();
    EXPECT_TRUE(end.has_value());
    if (end) {
      EXPECT_FALSE(end->has_value());  // the end of the stream, between frames
    }
    co_await send(client, kPing);
    co_await close_after_delivery(client, 3, "bye\nnow \\ ok");
  });
  expect_ended(peer, 0, "0000\n07\nclose 3 bye\\x0anow \\x5c ok\n");
}

TEST(ScriptPeer, WaitCloseAnswersPingsUntilTheClientCloses) {
  ScriptPeer peer("expect 0000\nwait-close\n");
  run_client(peer, [](Client& client) -> asio::awaitable<void> {
    co_await send(client, kPing);
    const auto pong = co_await receive(client);
    EXPECT_EQ(pong, kPong);
    co_await send(client, kSendPatches);
    co_await close_after_delivery(client, 0, "client is done");
  });
  expect_ended(peer, 0, "0000\n07\n02\nclose 0 client is done\n");
}

// The bytes written before the reset reach the client, then its read ends with the code.
TEST(ScriptPeer, ResetEndsTheClientsReadWithTheCodeAfterTheBytesBefore) {
  ScriptPeer peer(
      "expect any\n"
      "raw 0500000000000000 01   # a frame cut short\n"
      "reset 42\n"
      "wait-close\n");
  run_client(peer, [](Client& client) -> asio::awaitable<void> {
    const auto [bytes, end] = co_await read_to_end(client.stream.recv);
    EXPECT_EQ(test_support::to_hex(bytes), "050000000000000001");
    EXPECT_EQ(end, "stream reset by peer with error code 42");
    co_await close_after_delivery(client, 5, "after reset");
  });
  expect_ended(peer, 0, "0000\nclose 5 after reset\n");
}

// What the script sent before the close reaches the client, then the close with its code and
// reason: a short one, none, and the longest a script may give.
TEST(ScriptPeer, CloseEndsTheConnectionWithItsCodeAndReasonAfterTheFramesBefore) {
  for (const std::string& reason : {std::string("going away now"), std::string(),
                                    std::string(server::script::kMaxReason, 'r')}) {
    ScriptPeer peer("expect any\nsend 0106050607\nclose 7 " + reason + "\n");
    run_client(peer, [&reason](Client& client) -> asio::awaitable<void> {
      const auto offer = co_await receive(client);
      EXPECT_EQ(offer, Message(msg::PatchesReady{5, 7}));
      const quic::QuicError end = co_await client.link.connection.closed();
      EXPECT_TRUE(end.close.has_value()) << end.message;
      if (end.close) {
        EXPECT_TRUE(end.close->by_peer);
        EXPECT_EQ(end.close->type, quic::ConnectionClose::Type::Application);
        EXPECT_EQ(end.close->code, 7u);
        EXPECT_EQ(end.close->reason, reason);
      }
    });
    expect_ended(peer, 0, "0000\n");
  }
}

// Frames the peer cannot take end the play with what was wrong.
TEST(ScriptPeer, RefusesFramesItCannotTake) {
  const struct {
    std::string bytes;  // hex, written raw after the manifest, then the client finishes its side
    std::string failure;
  } cases[] = {
      {"0300",
       "line 2: the stream ended after 2 of 8 header bytes: the client finished the "
       "stream"},
      {"0500000000000000 0102",
       "line 2: the stream ended after 2 of 5 payload bytes: the "
       "client finished the stream"},
      {"0000000001000000",
       "line 2: the client announced a frame of 4294967296 bytes; at most "
       "67108864 are taken"},
  };
  for (const auto& c : cases) {
    ScriptPeer peer("expect 0000\nexpect any\n");
    run_client(peer, [&c](Client& client) -> asio::awaitable<void> {
      const Bytes bytes = test_support::from_hex(c.bytes);
      auto written = co_await client.stream.send.write_all(bytes);
      EXPECT_TRUE(written.has_value());
      // The peer may close the connection as soon as it has seen enough, before it has
      // acknowledged the end of the stream.
      auto finished = co_await client.stream.send.finish();
      const std::string end = co_await close_seen(client);
      EXPECT_TRUE(finished.has_value() || finished.error().close.has_value())
          << finished.error().message;
      EXPECT_TRUE(end.starts_with("closed by peer")) << end;
    });
    EXPECT_EQ(peer.exit_status(), 1) << c.bytes;
    EXPECT_NE(peer.log().find("lumbrake-server: " + c.failure + "\n"), std::string::npos)
        << peer.log();
  }
}

TEST(ScriptPeer, WithAnAllowListTakesOnlyListedClients) {
  for (const bool listed : {true, false}) {
    const auto client_key = client::ClientSecretKey::generate().value();
    const auto other_key = client::ClientSecretKey::generate().value();
    std::string list = "# allowed\n" + server::key_hex(other_key.public_key()) + "\n";
    if (listed) list += server::key_hex(client_key.public_key()) + "\n";
    TempDir dir;
    test_support::write_file(dir / "clients.txt", list);
    ScriptPeer peer("expect 0000\n",
                    {"--listen", "127.0.0.1:0", "--clients", (dir / "clients.txt").string()});
    ASSERT_TRUE(peer.listening()) << peer.log();
    client::ClientConfig config = peer.client_config();
    config.client_secret_key = client_key;
    run_async([&config, listed](asio::any_io_executor) -> asio::awaitable<void> {
      auto link = co_await client::connect_to_server(config);
      EXPECT_EQ(link.has_value(), listed);
      if (!link) {
        EXPECT_EQ(link.error().outermost(),
                  "closed by peer: transport error 0x131 (CRYPTO_ERROR access_denied): "
                  "access_denied");
        co_return;
      }
      auto stream = co_await client::open_patch_stream(link->connection);
      EXPECT_TRUE(stream.has_value());
      if (!stream) co_return;
      MessageChannel channel(std::move(stream->send), std::move(stream->receive));
      auto sent = co_await channel.send_message(kEmptyManifest);
      EXPECT_TRUE(sent.has_value());
      const quic::QuicError end = co_await link->connection.closed();
      EXPECT_EQ(end.message, "closed by peer: application error 0: script done");
    });
    if (listed) expect_ended(peer, 0, "0000\n");
  }
}

// The script plays to the first client that opens its patch stream; a second one is closed at
// once.
TEST(ScriptPeer, PlaysToOneConnectionAndClosesTheNextOnes) {
  ScriptPeer peer("expect 0000\nwait-close\n");
  ASSERT_TRUE(peer.listening()) << peer.log();
  run_async([&peer](asio::any_io_executor) -> asio::awaitable<void> {
    auto first = co_await connect(peer.client_config());
    if (!first) co_return;
    co_await send(*first, kEmptyManifest);
    co_await send(*first, kPing);
    const auto pong = co_await receive(*first);
    EXPECT_EQ(pong, kPong);  // the first client's script is playing

    auto second = co_await connect(peer.client_config());
    if (!second) co_return;
    co_await send(*second, kEmptyManifest);
    const std::string refused = co_await close_seen(*second);
    EXPECT_EQ(refused,
              "closed by peer: application error 1: this script peer plays to one connection "
              "only");
    co_await close_after_delivery(*first, 0, "client is done");
  });
  expect_ended(peer, 0, "0000\n07\nclose 0 client is done\n");
}

TEST(ScriptPeer, AnIpv6WildcardTakesAnIpv4Client) {
  ScriptPeer peer("expect 0000\n", {"--listen", "[::]:0"});
  EXPECT_NE(peer.log().find(std::string(kListening) + "[::]:"), std::string::npos) << peer.log();
  run_client(peer, [](Client& client) -> asio::awaitable<void> {  // to 127.0.0.1
    const std::string end = co_await close_seen(client);
    EXPECT_EQ(end, "closed by peer: application error 0: script done");
  });
  expect_ended(peer, 0, "0000\n");
}

// Refused before listening: a script that does not parse (status 1, with the line), and command
// lines the command cannot take (status 2, with the usage).
TEST(ScriptPeer, RefusesBadScriptsAndCommandLinesBeforeListening) {
  TempDir dir;
  test_support::write_file(dir / "bad.txt", "expect any\nsend 02\nsleep soon\n");
  test_support::write_file(dir / "good.txt", "expect any\n");
  auto key = server::write_new_server_key(dir / "server.key");
  ASSERT_TRUE(key.has_value());
  const std::string bad = (dir / "bad.txt").string();
  const std::string good = (dir / "good.txt").string();
  const std::string key_file = (dir / "server.key").string();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{bad, "--key", key_file},
       1,
       "lumbrake-server: " + bad +
           ": line 3: MS must be a decimal number from 0 to 3600000, not "
           "\"soon\"\n"},
      {{(dir / "missing.txt").string(), "--key", key_file},
       1,
       "lumbrake-server: cannot read " + (dir / "missing.txt").string()},
      {{good, "--key", (dir / "missing.key").string()}, 1, "lumbrake-server: cannot read"},
      {{good}, 2, "lumbrake-server: --key is required\nusage: lumbrake-server script SCRIPTFILE"},
      {{good, good, "--key", key_file}, 2, "lumbrake-server: script takes one SCRIPTFILE\n"},
      {{good, "--key", key_file, "--listen", "127.0.0.1"},
       2,
       "lumbrake-server: bad listen address \"127.0.0.1\""},
      {{good, "--key", key_file, "--port", "4"}, 2, "lumbrake-server: unknown option --port\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"lumbrake-server", "script"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = test_support::run_process(kServer, argv, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(result.exit_status, c.status) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("listening"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace lumbrake
