// hostile_clients: clients that do to lumbrake-server serve what a good client never does, for
// bench/hostile to measure the server under them. Loopback only: every client binds an address
// of 127.0.0.0/8, sixteen clients an address from 127.1.0.1 on (from 127.F.0.1 with --first F,
// so that several processes spread over addresses of their own), so that the server's
// per-address limit does not turn them away by itself.
//
//   hostile_clients ATTACK COUNT PORT KEYHEX SECONDS [--first F] [--dir DIR] [--rate N]
//     manifest     one CurrentManifest of COUNT entries, then pings
//     big-manifest the frame header of a CurrentManifest of COUNT entries (as encoded: its length
//                  alone is refused), then its bytes
//     frame        one client announces a frame of COUNT bytes and sends 1 MiB of it
//     slow-frame   COUNT clients announce a frame of 500 MiB, send 1 MiB of it, then 10 B/s
//     idle         COUNT clients take the offer and ping every 20 s
//     stall        COUNT clients take the offer, send SendPatches, read nothing and ping
//     slow-read    COUNT clients take the offer, send SendPatches and read --rate B/s
//     streams      COUNT clients write 15 MiB into each of 15 more streams
//     pings        COUNT clients send Pings as fast as they can, reading the Pongs
//     disorder     COUNT clients send what comes out of order: SendPatches first, then over
//                  and over a Pong, what only a server sends (AddPath, RmPath, Done,
//                  PatchesReady) and two manifests running
//     disconnect   COUNT clients take the offer, send SendPatches, read 64 KiB and close
//     churn        --rate connections a second complete their handshake (through a Retry when
//                  the server is full), open the patch stream and idle, COUNT at most
//     delta        COUNT clients claim, for every path of the release in DIR, the content of
//                  the largest file of the previous release in `DIR.previous`; with --rate 1
//                  each client pairs the paths with the previous files in an order of its own
//     garbage      --rate datagrams a second of random bytes (1,200 each)
//     initials     --rate datagrams a second that look like client Initials (version 1, new
//                  connection IDs, 1,200 bytes) with a payload that does not decrypt
//   hostile_clients good 1 PORT KEYHEX 0
//     one good client from 127.0.0.1: its run from connect to Done, "good <seconds> ok" or
//     "good <seconds> failed: <error>"
// The attacks last SECONDS and print "ATTACK COUNT admitted N" (clients that got in) and what
// they sent.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "client/network/connect.h"
#include "common/asio.h"
#include "common/blob_digest.h"
#include "common/hex.h"
#include "common/scan.h"
#include "protocol/channel.h"
#include "protocol/encoding.h"
#include "protocol/frame.h"
#include "quic/channel_stream.h"

namespace {

using namespace lumbrake;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Target {
  asio::ip::udp::endpoint server;
  tls13::EngineConfig tls;
};

struct Claims;

struct Settings {
  std::string kind;
  std::size_t count = 0;
  std::size_t first = 1;  // the second byte of the addresses
  std::uint64_t rate = 0;
  fs::path dir;
  Clock::time_point end;
  const Claims* claims = nullptr;  // for delta
};

struct Attacker {
  quic::Endpoint endpoint;
  quic::Connection connection;
  quic::BidiStream stream;
  MessageChannel channel;
};

// What the attack did, for its last line.
struct Tally {
  std::atomic<std::size_t> admitted{0};
  std::atomic<std::uint64_t> sent{0};  // messages or datagrams
};

asio::ip::udp::endpoint client_address(const Settings& settings, std::size_t index) {
  const std::size_t host = index / 16 + 1;
  return {asio::ip::make_address_v4(
              fmt::format("127.{}.{}.{}", settings.first, host / 250, host % 250 + 1)),
          0};
}

asio::awaitable<std::optional<Attacker>> connect(const Target& target, asio::ip::udp::endpoint from,
                                                 quic::TransportSettings transport = {}) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoint = quic::Endpoint::client(executor, from);
  if (!endpoint) co_return std::nullopt;
  quic::ConnectOptions options{target.tls, transport};  // named: see common/asio.h
  auto connection = co_await endpoint->connect(target.server, std::move(options));
  if (!connection) co_return std::nullopt;
  auto stream = co_await connection->open_bi();
  if (!stream) co_return std::nullopt;
  auto halves = quic::make_channel_stream(*stream);
  co_return Attacker{std::move(endpoint).value(), std::move(connection).value(),
                     std::move(stream).value(),
                     MessageChannel(std::move(halves.send), std::move(halves.receive))};
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

std::chrono::milliseconds until(Clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) + 1ms;
}

// Pings every 20 s until `end`, answering nothing.
asio::awaitable<void> ping_until(Attacker& a, Clock::time_point end) {
  const Message ping = msg::Ping{};
  while (Clock::now() < end) {
    auto sent = co_await a.channel.send_message(ping);
    if (!sent) co_return;
    co_await pause(std::min<std::chrono::milliseconds>(20s, until(end)));
  }
}

// Reads and drops whatever the server sends until the stream ends.
asio::awaitable<void> drain(Attacker& a) {
  for (;;) {
    auto received = co_await a.channel.receive_message();
    if (!received || !*received) co_return;
  }
}

asio::awaitable<bool> take_offer(Attacker& a, const Manifest& manifest = {}) {
  const Message current = msg::CurrentManifest{manifest};
  if (!co_await a.channel.send_message(current)) co_return false;
  auto offer = co_await a.channel.receive_message();
  co_return offer&&* offer&& std::holds_alternative<msg::PatchesReady>(**offer);
}

// The frame header of a CurrentManifest of `entries` entries of paths "dir/NNNNNNNNN", as the
// compact encoding writes it: each entry its path, its length, its digest and its size.
std::uint64_t manifest_frame_bytes(std::uint64_t entries) {
  return entries * (13 + 1 + 20 + 4) + 64;
}

// What delta clients claim from: the paths of the release in DIR and the contents of the
// previous release in `DIR.previous`, the largest first.
struct Claims {
  std::vector<ManifestPath> paths;
  std::vector<ManifestEntry> old;
};

Claims claims_of(const fs::path& dir) {
  Claims claims;
  const auto release = scan_install_dir(dir);
  fs::path previous_dir = dir;
  previous_dir += ".previous";
  const auto previous = scan_install_dir(previous_dir);
  if (!release || !previous) return claims;
  for (const auto& [path, entry] : release->entries) claims.paths.push_back(path);
  for (const auto& [path, entry] : previous->entries) claims.old.push_back(entry);
  std::sort(claims.old.begin(), claims.old.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.size > b.size; });
  return claims;
}

// The manifest a delta client claims: every path of the release with the content of the
// previous release's largest file, or with rate 1 the previous files in an order that starts
// at the client's own place.
Manifest claimed_manifest(const Settings& settings, const Claims& claims, std::size_t index) {
  Manifest claimed;
  if (claims.old.empty()) return claimed;
  for (std::size_t i = 0; i < claims.paths.size(); ++i) {
    claimed.entries[claims.paths[i]] =
        settings.rate == 1 ? claims.old[(index + i * 7) % claims.old.size()] : claims.old[0];
  }
  return claimed;
}

// Sends Pings, or what comes out of order, as fast as the server takes them until `end`.
asio::awaitable<void> send_until(Attacker& a, const std::string& kind, Clock::time_point end,
                                 Tally& tally) {
  std::vector<Message> messages = {msg::Ping{}};
  if (kind == "disorder") {
    // SendPatches before any manifest, then, over and over, what only a server sends and a
    // manifest twice (no SendPatches again: that would be a whole run each time).
    const Message first = msg::SendPatches{};
    if (!co_await a.channel.send_message(first)) co_return;
    messages = {msg::Pong{},
                msg::AddPath{ManifestPath{"a"}, {1, 2, 3}, 5},
                msg::RmPath{ManifestPath{"a"}, 7},
                msg::Done{100, Digest{}},
                msg::PatchesReady{1, 2},
                msg::CurrentManifest{},
                msg::CurrentManifest{}};
  }
  for (std::size_t i = 0; Clock::now() < end; ++i) {
    auto sent = co_await a.channel.send_message(messages[i % messages.size()]);
    if (!sent) break;
    ++tally.sent;
  }
}

asio::awaitable<void> attack(const Settings& settings, std::size_t index, const Target& target,
                             Tally& tally) {
  const std::string& kind = settings.kind;
  quic::TransportSettings transport;
  if (kind == "stall" || kind == "slow-read") {  // the server's data stays with it
    transport.initial_max_stream_data = transport.initial_max_data = 64 * 1024;
    transport.max_stream_window = transport.max_window = 64 * 1024;
  }
  auto a = co_await connect(target, client_address(settings, index), transport);
  if (!a) co_return;
  if (kind == "manifest") {
    Manifest manifest;
    for (std::size_t i = 0; i < settings.count; ++i) {
      manifest.entries[ManifestPath{fmt::format("dir/{:09}", i)}] = {Digest{}, i};
    }
    const Message message = msg::CurrentManifest{std::move(manifest)};
    if (co_await a->channel.send_message(message)) ++tally.admitted;
  } else if (kind == "big-manifest" || kind == "frame" || kind == "slow-frame") {
    const std::uint64_t announced = kind == "frame"          ? settings.count
                                    : kind == "big-manifest" ? manifest_frame_bytes(settings.count)
                                                             : std::uint64_t{500} << 20;
    const FrameHeader header = encode_frame_header(announced);
    const std::vector<std::uint8_t> part(1 << 20, 0);
    auto sent = co_await a->stream.send.write_all(header);
    if (sent) sent = co_await a->stream.send.write_all(part);
    if (sent) ++tally.admitted;
    const std::vector<std::uint8_t> trickle(10, 0);
    while (kind == "slow-frame" && sent && Clock::now() < settings.end) {
      co_await pause(1s);
      sent = co_await a->stream.send.write_all(trickle);
    }
  } else if (kind == "idle" || kind == "stall" || kind == "slow-read" || kind == "disconnect" ||
             kind == "delta") {
    const Manifest claimed =
        kind == "delta" ? claimed_manifest(settings, *settings.claims, index) : Manifest{};
    if (!co_await take_offer(*a, claimed)) co_return;
    ++tally.admitted;
    if (kind != "idle" && kind != "delta") {
      const Message go = msg::SendPatches{};
      if (!co_await a->channel.send_message(go)) co_return;
    }
    if (kind == "slow-read" && settings.rate > 0) {
      std::vector<std::uint8_t> piece(std::max<std::uint64_t>(settings.rate / 10, 1));
      while (Clock::now() < settings.end) {
        auto read = co_await a->stream.recv.read_some(piece);
        if (!read || *read == 0) break;
        co_await pause(100ms);
      }
    } else if (kind == "disconnect") {
      std::vector<std::uint8_t> piece(64 * 1024);
      std::size_t got = 0;
      while (got < piece.size()) {
        auto read = co_await a->stream.recv.read_some(std::span(piece).subspan(got));
        if (!read || *read == 0) break;
        got += *read;
      }
      a->connection.close(0, "client is done");
      co_await a->endpoint.wait_idle();
      co_return;
    }
  } else if (kind == "streams") {
    ++tally.admitted;
    const std::vector<std::uint8_t> chunk(1 << 20, 1);
    for (int s = 0; s < 15; ++s) {
      auto extra = co_await a->connection.open_bi();
      if (!extra) break;
      for (int i = 0; i < 15; ++i) {
        if (!co_await extra->send.write_all(chunk)) break;
      }
    }
  } else if (kind == "pings" || kind == "disorder") {
    ++tally.admitted;
    using namespace asio::experimental::awaitable_operators;  // NOLINT: || on awaitables
    auto sending = send_until(*a, kind, settings.end, tally);  // named: see common/asio.h
    auto draining = drain(*a);
    co_await (std::move(sending) || std::move(draining));
  }
  co_await ping_until(*a, settings.end);
  a->connection.close(0, "client is done");
  co_await a->endpoint.wait_idle();
}

// --rate connections a second, up to COUNT, each of which idles once in.
asio::awaitable<void> churn(const Settings& settings, const Target& target, Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < settings.count && Clock::now() < settings.end; ++i) {
    const auto due = start + std::chrono::microseconds(1'000'000 * i / settings.rate);
    if (due > Clock::now()) {
      co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()));
    }
    asio::co_spawn(
        executor,
        [&settings, &target, &tally, i]() -> asio::awaitable<void> {
          auto a = co_await connect(target, client_address(settings, i));
          if (!a) co_return;
          ++tally.admitted;
          co_await ping_until(*a, settings.end);
          a->connection.close(0, "client is done");
          co_await a->endpoint.wait_idle();
        },
        asio::detached);
  }
}

// A datagram that parses as a client Initial of QUIC version 1 with new connection IDs, whose
// payload is random and does not decrypt.
std::vector<std::uint8_t> fake_initial(std::mt19937_64& random) {
  std::vector<std::uint8_t> datagram(1200);
  for (auto& byte : datagram) byte = static_cast<std::uint8_t>(random());
  std::size_t at = 0;
  datagram[at++] = 0xc3;  // long header, Initial, 4-byte packet number
  constexpr std::array<std::uint8_t, 4> kVersion1 = {0, 0, 0, 1};
  for (const std::uint8_t byte : kVersion1) datagram[at++] = byte;
  datagram[at++] = 8;  // DCID length; its 8 random bytes follow
  at += 8;
  datagram[at++] = 8;  // SCID
  at += 8;
  datagram[at++] = 0;  // no token
  const std::size_t length = datagram.size() - at - 2;
  datagram[at++] = static_cast<std::uint8_t>(0x40 | (length >> 8));
  datagram[at++] = static_cast<std::uint8_t>(length & 0xff);
  return datagram;
}

// --rate datagrams a second from one socket until the end.
std::uint64_t flood(const Settings& settings, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::mt19937_64 random(settings.count);
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  while (Clock::now() < settings.end) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto due = static_cast<std::uint64_t>(seconds * static_cast<double>(settings.rate));
    if (sent >= due) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    std::vector<std::uint8_t> datagram(1200);
    if (settings.kind == "initials") {
      datagram = fake_initial(random);
    } else {
      for (auto& byte : datagram) byte = static_cast<std::uint8_t>(random());
    }
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to)) > 0) {
      ++sent;
    }
  }
  ::close(fd);
  return sent;
}

asio::awaitable<std::string> good_run(const Target& target) {
  auto a = co_await connect(target, {asio::ip::make_address_v4("127.0.0.1"), 0});
  if (!a) co_return "failed: no connection";
  if (!co_await take_offer(*a)) co_return "failed: no offer";
  const Message go = msg::SendPatches{};
  if (!co_await a->channel.send_message(go)) co_return "failed: SendPatches";
  for (;;) {
    auto received = co_await a->channel.receive_message();
    if (!received) co_return "failed: " + received.error().to_string();
    if (!*received) co_return "failed: the stream ended";
    if (std::holds_alternative<msg::Done>(**received)) break;
  }
  a->connection.close(0, "client is done");
  co_await a->endpoint.wait_idle();
  co_return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc % 2 != 0) {
    std::fprintf(stderr,
                 "usage: hostile_clients ATTACK COUNT PORT KEYHEX SECONDS [--first F] [--dir DIR] "
                 "[--rate N]\n");
    return 2;
  }
  Settings settings;
  settings.kind = argv[1];
  settings.count = std::stoul(argv[2]);
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[3]));
  const auto key = parse_hex(argv[4]);
  for (int i = 6; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--first") settings.first = std::stoul(argv[i + 1]);
    if (option == "--dir") settings.dir = argv[i + 1];
    if (option == "--rate") settings.rate = std::stoull(argv[i + 1]);
  }
  if (!key || key->size() != 32) {
    std::fprintf(stderr, "hostile_clients: KEYHEX is the server's 64 hex digits\n");
    return 2;
  }
  client::Ed25519PublicKey server_key{};
  std::copy_n(key->begin(), server_key.size(), server_key.begin());
  const client::ClientConfig config{server_key, "127.0.0.1", false, port,
                                    client::ClientSecretKey::generate().value()};
  auto tls = client::make_client_tls(config);
  if (!tls) {
    std::fprintf(stderr, "hostile_clients: %s\n", tls.error().to_string().c_str());
    return 1;
  }
  const Target target{{asio::ip::make_address_v4("127.0.0.1"), port}, std::move(tls).value()};

  const auto start = Clock::now();
  settings.end = start + std::chrono::seconds(std::stoul(argv[5]));
  Tally tally;
  if (settings.kind == "garbage" || settings.kind == "initials") {
    tally.sent = flood(settings, port);
    fmt::print("{} {} sent {} datagrams\n", settings.kind, settings.rate, tally.sent.load());
    return 0;
  }
  const Claims claims = settings.kind == "delta" ? claims_of(settings.dir) : Claims{};
  settings.claims = &claims;
  asio::io_context io;
  if (settings.kind == "good") {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const std::string outcome = co_await good_run(target);
          const std::chrono::duration<double> took = Clock::now() - start;
          fmt::print("good {:.2f} {}\n", took.count(), outcome);
        },
        asio::detached);
  } else if (settings.kind == "churn") {
    asio::co_spawn(io, churn(settings, target, tally), asio::detached);
  } else {
    const std::size_t clients =
        settings.kind == "manifest" || settings.kind == "big-manifest" || settings.kind == "frame"
            ? 1
            : settings.count;
    for (std::size_t i = 0; i < clients; ++i) {
      asio::co_spawn(io, attack(settings, i, target, tally), asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : threads) thread.join();
  if (settings.kind != "good") {
    fmt::print("{} {} admitted {} sent {}\n", settings.kind, settings.count, tally.admitted.load(),
               tally.sent.load());
  }
  return 0;
}
