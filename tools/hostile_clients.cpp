// hostile_clients: clients that do to lumbrake-server serve what a good client never does, for
// bench/hostile to measure the server under them. Loopback only: every client binds an address
// of 127.0.0.0/8, sixteen clients an address from 127.1.0.1 on, so that the server's per-address
// limit does not turn them away by itself.
//
//   hostile_clients ATTACK COUNT PORT KEYHEX SECONDS
//     manifest    one CurrentManifest of COUNT entries, then pings
//     slow-frame  COUNT clients announce a frame of 500 MiB, send 1 MiB of it, then 10 B/s
//     idle        COUNT clients take the offer and ping every 20 s
//     stall       COUNT clients take the offer, send SendPatches, read nothing and ping
//     streams     COUNT clients write 15 MiB into each of 15 more streams
//   hostile_clients good 1 PORT KEYHEX 0
//     one good client from 127.0.0.1: its run from connect to Done, "good <seconds> ok" or
//     "good <seconds> failed: <error>"
// The attacks last SECONDS and print how many clients got in.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/network/connect.h"
#include "common/asio.h"
#include "common/hex.h"
#include "protocol/channel.h"
#include "protocol/encoding.h"
#include "protocol/frame.h"
#include "quic/channel_stream.h"

namespace {

using namespace lumbrake;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Target {
  asio::ip::udp::endpoint server;
  tls13::EngineConfig tls;
};

struct Attacker {
  quic::Endpoint endpoint;
  quic::Connection connection;
  quic::BidiStream stream;
  MessageChannel channel;
};

asio::ip::udp::endpoint client_address(std::size_t index) {
  const std::size_t host = index / 16 + 1;
  return {asio::ip::make_address_v4(fmt::format("127.1.{}.{}", host / 250, host % 250 + 1)), 0};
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

// Pings every 20 s until `end`, answering nothing.
asio::awaitable<void> ping_until(Attacker& a, Clock::time_point end) {
  const Message ping = msg::Ping{};
  while (Clock::now() < end) {
    auto sent = co_await a.channel.send_message(ping);
    if (!sent) co_return;
    co_await pause(std::min<std::chrono::milliseconds>(
        20s, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) + 1ms));
  }
}

asio::awaitable<bool> take_offer(Attacker& a) {
  const Message manifest = msg::CurrentManifest{};
  if (!co_await a.channel.send_message(manifest)) co_return false;
  auto offer = co_await a.channel.receive_message();
  co_return offer&&* offer&& std::holds_alternative<msg::PatchesReady>(**offer);
}

asio::awaitable<void> attack(std::string kind, std::size_t index, std::size_t count,
                             const Target& target, Clock::time_point end,
                             std::atomic<std::size_t>& admitted) {
  quic::TransportSettings transport;
  if (kind == "stall") {  // the server's data stays with it
    transport.initial_max_stream_data = transport.initial_max_data = 64 * 1024;
    transport.max_stream_window = transport.max_window = 64 * 1024;
  }
  auto a = co_await connect(target, client_address(index), transport);
  if (!a) co_return;
  if (kind == "manifest") {
    Manifest manifest;
    for (std::size_t i = 0; i < count; ++i) {
      manifest.entries[ManifestPath{fmt::format("dir/{:09}", i)}] = {Digest{}, i};
    }
    const Message message = msg::CurrentManifest{std::move(manifest)};
    if (co_await a->channel.send_message(message)) ++admitted;
  } else if (kind == "slow-frame") {
    const FrameHeader header = encode_frame_header(std::uint64_t{500} << 20);
    const std::vector<std::uint8_t> part(1 << 20, 0);
    auto sent = co_await a->stream.send.write_all(header);
    if (sent) sent = co_await a->stream.send.write_all(part);
    if (sent) ++admitted;
    const std::vector<std::uint8_t> trickle(10, 0);
    while (sent && Clock::now() < end) {
      co_await pause(1s);
      sent = co_await a->stream.send.write_all(trickle);
    }
  } else if (kind == "idle" || kind == "stall") {
    if (!co_await take_offer(*a)) co_return;
    if (kind == "stall") {
      const Message go = msg::SendPatches{};
      if (!co_await a->channel.send_message(go)) co_return;
    }
    ++admitted;
  } else if (kind == "streams") {
    ++admitted;
    const std::vector<std::uint8_t> chunk(1 << 20, 1);
    for (int s = 0; s < 15; ++s) {
      auto extra = co_await a->connection.open_bi();
      if (!extra) break;
      for (int i = 0; i < 15; ++i) {
        if (!co_await extra->send.write_all(chunk)) break;
      }
    }
  }
  co_await ping_until(*a, end);
  a->connection.close(0, "client is done");
  co_await a->endpoint.wait_idle();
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
  if (argc != 6) {
    std::fprintf(stderr, "usage: hostile_clients ATTACK COUNT PORT KEYHEX SECONDS\n");
    return 2;
  }
  const std::string kind = argv[1];
  const std::size_t count = std::stoul(argv[2]);
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[3]));
  const auto key = parse_hex(argv[4]);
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

  asio::io_context io;
  std::atomic<std::size_t> admitted{0};
  const auto start = Clock::now();
  if (kind == "good") {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const std::string outcome = co_await good_run(target);
          const std::chrono::duration<double> took = Clock::now() - start;
          fmt::print("good {:.2f} {}\n", took.count(), outcome);
        },
        asio::detached);
  } else {
    const auto end = start + std::chrono::seconds(std::stoul(argv[5]));
    const std::size_t clients = kind == "manifest" ? 1 : count;
    for (std::size_t i = 0; i < clients; ++i) {
      asio::co_spawn(io, attack(kind, i, count, target, end, admitted), asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : threads) thread.join();
  if (kind != "good") fmt::print("{} {} admitted {}\n", kind, count, admitted.load());
  return 0;
}
