// A session whose allocation fails: the server's session in this process, with operator new
// made to fail, while a client's manifest is decoded, for the request of one of its paths (of
// kPathBytes, an odd size that nothing else asks for). The session ends at once with code 1 and
// "server error: out of memory", logs why, and the next client is served as usual. A sanitizer
// has its own operator new, which a program cannot replace: there the test is skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/asio.h"
#include "protocol/channel.h"
#include "protocol/encoding.h"
#include "protocol/frame.h"
#include "quic/channel_stream.h"
#include "server/delta_cache.h"
#include "server/release.h"
#include "server/serve.h"
#include "server/session.h"
#include "test_support/identity.h"
#include "test_support/quic_peers.h"
#include "test_support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMBRAKE_OWN_OPERATOR_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUMBRAKE_OWN_OPERATOR_NEW 0
#endif
#endif
#ifndef LUMBRAKE_OWN_OPERATOR_NEW
#define LUMBRAKE_OWN_OPERATOR_NEW 1
#endif

namespace {

// The manifest's paths, each one request of kPathBytes + 1 bytes, which fail while `failing` is
// set.
constexpr std::size_t kPathBytes = 123'457;
std::atomic<bool> failing{false};

void* allocate(std::size_t size) {
  if (failing.load(std::memory_order_relaxed) && size == kPathBytes + 1) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

#if LUMBRAKE_OWN_OPERATOR_NEW
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
#endif

namespace lumbrake {
namespace {

namespace fs = std::filesystem;
using test_support::run_async;
using ::testing::HasSubstr;

crypto::Bytes server_seed() { return test_support::counting_seed(0x41, 3); }

// The server's sessions of `release_dir` in this process; their log lines collected.
class InProcessServer {
 public:
  explicit InProcessServer(const fs::path& release_dir, const fs::path& cache_dir)
      : deltas_(cache_dir, {}, 1) {
    auto loaded = server::Release::load(release_dir, {}, {});
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    if (loaded) release_ = std::move(loaded).value();
  }
  ~InProcessServer() { blocking_.join(); }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  std::shared_ptr<const server::SessionContext> context() {
    auto context = std::make_shared<server::SessionContext>();
    context->release = [this] { return release_; };
    context->deltas = &deltas_;
    context->blocking = blocking_.get_executor();
    context->log = [this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      log_ += line + "\n";
    };
    return context;
  }

  std::string log() const {
    const std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::shared_ptr<const server::Release> release_;
  server::DeltaCache deltas_;
  asio::thread_pool blocking_{2};
  mutable std::mutex mutex_;
  std::string log_;
};

struct Client {
  quic::Endpoint endpoint;
  quic::Connection connection;
  quic::BidiStream stream;
  MessageChannel channel;
};

asio::awaitable<std::optional<Client>> connect(const server::PatchServer& server) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoint = quic::Endpoint::client(executor, test_support::loopback());
  EXPECT_TRUE(endpoint.has_value());
  if (!endpoint) co_return std::nullopt;
  const crypto::Bytes server_key = *tls13::ed25519_public_key_of(server_seed());
  quic::ConnectOptions options{test_support::client_tls(server_key), {}};
  auto connection = co_await endpoint->connect(server.local_endpoint(), std::move(options));
  EXPECT_TRUE(connection.has_value()) << connection.error().message;
  if (!connection) co_return std::nullopt;
  auto stream = co_await connection->open_bi();
  EXPECT_TRUE(stream.has_value());
  if (!stream) co_return std::nullopt;
  auto halves = quic::make_channel_stream(*stream);
  co_return Client{std::move(endpoint).value(), std::move(connection).value(),
                   std::move(stream).value(),
                   MessageChannel(std::move(halves.send), std::move(halves.receive))};
}

TEST(ServeOutOfMemory, AFailedAllocationEndsTheSessionWithCodeOneAndTheNextIsServed) {
  if (!LUMBRAKE_OWN_OPERATOR_NEW) GTEST_SKIP() << "a sanitizer's operator new cannot be replaced";
  test_support::TempDir dir;
  test_support::write_file(dir / "release" / "a.txt", "the release\n");
  InProcessServer sessions(dir / "release", dir / "deltas");
  const auto context = sessions.context();
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    server::ServeOptions options;
    options.listen = test_support::loopback();
    options.key_seed = server_seed();
    auto server = server::PatchServer::listen(ex, options);
    EXPECT_TRUE(server.has_value()) << server.error().to_string();
    if (!server) co_return;
    asio::co_spawn(ex, server->run([context](server::PatchSession session) {
      return server::serve_patches(std::move(session), context);
    }),
                   asio::detached);

    // Two paths of kPathBytes: within the limits of the release (262,164 path bytes), and each
    // one a request that fails.
    Manifest manifest;
    for (char c : {'x', 'y'}) manifest.entries[ManifestPath{std::string(kPathBytes, c)}] = {};
    const Message large = msg::CurrentManifest{manifest};
    MessageEncoder encoder;
    const auto payload = encoder.encode(large);
    const FrameHeader header = encode_frame_header(payload.size());
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    auto client = co_await connect(*server);
    if (!client) co_return;
    // Encoded beforehand: the client asks for no path of its own while it sends.
    failing = true;
    auto sent = co_await client->stream.send.write_all(frame);
    EXPECT_TRUE(sent.has_value());
    const quic::QuicError end = co_await client->connection.closed();
    failing = false;
    EXPECT_TRUE(end.close.has_value()) << end.message;
    if (end.close) {
      EXPECT_TRUE(end.close->by_peer);
      EXPECT_EQ(end.close->type, quic::ConnectionClose::Type::Application);
      EXPECT_EQ(end.close->code, server::kServerErrorCode);
      EXPECT_EQ(end.close->reason, "server error: out of memory");
    }
    co_await client->endpoint.wait_idle();

    auto next = co_await connect(*server);
    if (!next) co_return;
    const Message empty = msg::CurrentManifest{};
    auto asked = co_await next->channel.send_message(empty);
    EXPECT_TRUE(asked.has_value());
    auto offer = co_await next->channel.receive_message();
    EXPECT_TRUE(offer && *offer && std::holds_alternative<msg::PatchesReady>(**offer));
    next->connection.close(0, "client is done");
    co_await next->endpoint.wait_idle();
  });
  EXPECT_THAT(sessions.log(), HasSubstr("failed: out of memory"));
  EXPECT_THAT(sessions.log(), HasSubstr("manifest of 0 files; offering 1 operations"));
}

}  // namespace
}  // namespace lumbrake
