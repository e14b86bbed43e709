// The patch run across a bad path: the worker and its run in this process against the real
// lumbrake-server, through an in-process ImpairRelay that loses, duplicates and reorders
// datagrams, or moves the client to another port in the middle of the operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "client/config/cache.h"
#include "client/config/config.h"
#include "common/scan.h"
#include "impair_relay/impair_relay.h"
#include "scripted_window.h"
#include "server_peer.h"
#include "test_support/temp_dir.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Impairments;
using test_support::ImpairRelay;
using test_support::RelayOptions;
using test_support::ServerPeer;
using test_support::TempDir;
using test_support::WindowScript;
using test_support::write_file;
using ::testing::ElementsAre;

Manifest scanned(const fs::path& dir) {
  auto manifest = scan_install_dir(dir);
  EXPECT_TRUE(manifest) << manifest.error().to_string();
  return manifest ? *manifest : Manifest{};
}

class ImpairedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache-home").c_str(), 1);
    // A few large files and many small ones, so that the operations take many round trips.
    write_file(release_ / "big" / "one.bin", test_support::pseudo_random_content(3'000'000, 1));
    write_file(release_ / "big" / "two.bin", test_support::pseudo_random_content(1'500'000, 2));
    for (int i = 0; i < 60; ++i) {
      write_file(release_ / "small" / ("file" + std::to_string(i)),
                 test_support::pseudo_random_content(2'000 + 300 * i, 10 + i));
    }
    // The relay stands for a network path: datagrams of a network path's size.
    peer_.serve(release_, {"--max-datagram", "1452"});
    ASSERT_TRUE(peer_.listening()) << peer_.log();
  }

  // A relay in front of the server with `impairments` each way.
  ImpairRelay start_relay(const Impairments& impairments) {
    RelayOptions options;
    options.listen = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    options.server = peer_.endpoint();
    options.up = impairments;
    options.down = impairments;
    options.seed = 2026;
    auto relay = ImpairRelay::start(std::move(options));
    EXPECT_TRUE(relay) << relay.error().to_string();
    return std::move(relay).value();
  }

  // One patch run through `relay` from an empty install and no cache; the events it posted.
  std::vector<std::string> run(const ImpairRelay& relay, const WindowScript& window = {}) {
    client::ClientConfig net = peer_.client_config();
    net.server_port = relay.listen_port();
    auto cache = client::load_or_create_cache();
    EXPECT_TRUE(cache) << cache.error().to_string();
    return test_support::run_with_window(
        client::LauncherConfig{net, install_, "https://example.invalid/x"},
        cache ? *cache : client::default_cache(), window);
  }

  // The install equals the release, and the saved cache holds its manifest.
  void expect_installed_and_saved() {
    EXPECT_EQ(scanned(install_), scanned(release_));
    auto cache = client::load_or_create_cache();
    ASSERT_TRUE(cache) << cache.error().to_string();
    EXPECT_FALSE(cache->firstrun) << "no cache file was saved";
    EXPECT_FALSE(cache->need_fullscan);
    EXPECT_EQ(cache->manifest, scanned(release_));
  }

  TempDir dir_;
  fs::path release_ = dir_.path() / "release";
  fs::path install_ = dir_.path() / "install";
  ServerPeer peer_;
};

TEST_F(ImpairedPathTest, LossReorderingAndDuplicatesEachWay) {
  Impairments bad;
  bad.loss_percent = 5;
  bad.duplicate_percent = 3;
  bad.reorder_percent = 5;
  bad.delay = 5ms;
  bad.reorder_gap = 5ms;
  ImpairRelay relay = start_relay(bad);

  const std::vector<std::string> events = run(relay);
  ASSERT_GE(events.size(), 2u);
  EXPECT_THAT(std::vector(events.end() - 2, events.end()), ElementsAre("Finished", "Error"));
  expect_installed_and_saved();
  const test_support::RelayStats stats = relay.stats();
  // The path did what it was asked to, both ways.
  for (const test_support::DirectionStats* direction : {&stats.up, &stats.down}) {
    EXPECT_GT(direction->lost, 0u);
    EXPECT_GT(direction->duplicated, 0u);
    EXPECT_GT(direction->reordered, 0u);
  }
}

// The client's address changes in the middle of the operations, as when a NAT gives its
// mapping a new port: the server follows the client to its new address.
TEST_F(ImpairedPathTest, APortChangeInTheMiddleOfTheOperations) {
  // Slow enough that the release takes about two seconds to come down.
  Impairments path;
  path.delay = 2ms;
  path.rate_bits_per_second = 20'000'000;
  path.queue_packets = 200;
  ImpairRelay relay = start_relay(path);
  std::atomic<int> rebinds{0};
  std::atomic<bool> rebind_failed{false};
  std::atomic<std::uint64_t> down_before_rebind{0};
  WindowScript window;
  window.on_event = [&](const client::FeedbackEvent& event) {
    const auto* progress = std::get_if<client::feedback::Progress>(&event);
    if (progress == nullptr || progress->percent == 0 || rebinds.load() > 0) return;
    rebinds += 1;
    down_before_rebind = relay.stats().down.forwarded_bytes;
    if (!relay.rebind()) rebind_failed = true;
  };

  const std::vector<std::string> events = run(relay, window);
  EXPECT_EQ(rebinds.load(), 1);
  EXPECT_FALSE(rebind_failed.load());
  const test_support::RelayStats stats = relay.stats();
  EXPECT_EQ(stats.rebinds, 1u);
  // The rest of the release, over 2 MB, came down after the change to the new port (the relay
  // drops what still reaches the old one).
  EXPECT_GT(stats.down.forwarded_bytes, down_before_rebind.load() + 1'000'000)
      << "before the change: " << down_before_rebind.load();
  ASSERT_GE(events.size(), 2u);
  EXPECT_THAT(std::vector(events.end() - 2, events.end()), ElementsAre("Finished", "Error"));
  expect_installed_and_saved();
}

// On loopback the server's datagrams are as large as the loopback takes (the relay, passing
// everything, stands in for nothing here); --max-datagram keeps them, and the client's, to a
// network path's size.
TEST_F(ImpairedPathTest, DatagramsTakeTheLoopbackSizeUnlessCapped) {
  std::ifstream lo_mtu("/sys/class/net/lo/mtu");
  std::size_t mtu = 0;
  lo_mtu >> mtu;
  ASSERT_GT(mtu, 1500u);
  const std::uint64_t loopback = std::min<std::size_t>(mtu - 28, 65507);  // IPv4 and UDP headers

  for (const bool capped : {true, false}) {
    SCOPED_TRACE(capped ? "--max-datagram 1452" : "the default");
    if (!capped) peer_.serve(release_);  // SetUp's server has the cap
    ASSERT_TRUE(peer_.listening()) << peer_.log();
    fs::remove_all(install_);
    fs::remove_all(dir_.path() / "cache-home");
    ImpairRelay relay = start_relay({});
    const std::vector<std::string> events = run(relay);
    ASSERT_GE(events.size(), 2u);
    EXPECT_THAT(std::vector(events.end() - 2, events.end()), ElementsAre("Finished", "Error"));
    expect_installed_and_saved();
    const test_support::RelayStats stats = relay.stats();
    if (capped) {
      EXPECT_LE(stats.down.largest_datagram, 1452u);
      EXPECT_LE(stats.up.largest_datagram, 1452u);
    } else {
      EXPECT_EQ(stats.down.largest_datagram, loopback);
      // About 5 MB came down in datagrams of the loopback's size, not in some thousands of
      // network-sized ones.
      EXPECT_LT(stats.down.received_datagrams, 1000u);
    }
  }
}

// A path whose MTU is below what the server's side takes (--max-datagram 8000 on loopback): the
// server's probes above the path's size are dropped, and its datagrams grow to the path's size,
// never past it. When the path's MTU shrinks in the middle of the run, the datagrams that no
// longer pass are a black hole the server climbs out of, down to a size that passes.
TEST_F(ImpairedPathTest, DatagramsGrowToWhatThePathCarries) {
  peer_.serve(release_, {"--max-datagram", "8000"});
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  struct Case {
    const char* name;
    std::uint64_t shrinks_after;  // bytes down before the limit holds
  };
  for (const Case& c :
       {Case{"a path of MTU 1400", 0}, Case{"8000 that shrinks to 1400", 2'000'000}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::remove_all(dir_.path() / "cache-home");
    Impairments down;
    down.max_datagram = 1372;  // an MTU of 1,400 less the IPv4 and UDP headers
    down.max_datagram_from_bytes = c.shrinks_after;
    RelayOptions options;
    options.listen = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    options.server = peer_.endpoint();
    options.down = down;
    auto relay = ImpairRelay::start(std::move(options));
    ASSERT_TRUE(relay) << relay.error().to_string();
    const std::vector<std::string> events = run(*relay);
    ASSERT_GE(events.size(), 2u);
    EXPECT_THAT(std::vector(events.end() - 2, events.end()), ElementsAre("Finished", "Error"));
    expect_installed_and_saved();
    const test_support::DirectionStats stats = relay->stats().down;
    EXPECT_GT(stats.too_large, 0u) << "no datagram was larger than the path";
    if (c.shrinks_after == 0) {
      // Beyond the base of 1,200 bytes, within 16 bytes (the search's resolution) of the path's.
      EXPECT_GT(stats.largest_forwarded, 1372u - 16);
      EXPECT_LE(stats.largest_forwarded, 1372u);
    } else {
      // Datagrams of 8,000 bytes passed before the MTU shrank; that the run finished at all shows
      // that the server left that size once it was a black hole.
      EXPECT_EQ(stats.largest_forwarded, 8000u);
    }
  }
}

}  // namespace
}  // namespace lumbrake
