// Several lumbrake-servers behind the kernel's own load balancer, in network namespaces that the
// test makes and removes (root only; without the rights to make namespaces the tests skip):
//
//   clients 10.201.0.2 --- 10.201.0.1 router 10.201.k.1 --- 10.201.k.2 server k (k = 1, 2, 3)
//
// Clients send to the virtual address 10.201.100.1:4004, which no interface holds. The router's
// nftables rules (ruleset() below) send each datagram on to one server, rewriting its destination
// without connection tracking, and give the servers' answers the virtual address as their source:
// a packet whose Destination Connection ID carries a server ID (serve --server-id) goes to that
// server, any other (a client's Initials) by a hash of the client's address and port. The servers
// share the release, the key and one delta cache directory. Clients are the real worker and patch
// run (patch_run_driver), each a process in the clients' namespace with a cache of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/config/config.h"
#include "common/scan.h"
#include "impair_relay/impair_relay.h"
#include "server/keys.h"
#include "test_support/child_process.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::write_file;
using ::testing::HasSubstr;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kVirtualAddress = "10.201.100.1";
constexpr std::uint16_t kPort = 4004;

std::string server_address(int server) { return fmt::format("10.201.{}.2", server); }

// Runs `argv` to completion, its program found on the usual PATH; the error says what failed.
Status run_command(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "env");
  const auto result =
      test_support::run_process("/usr/bin/env", argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  if (result.exit_status == 0) return {};
  return ErrorChain::message(fmt::format("{}: exit {}: {}{}", fmt::join(argv, " "),
                                         result.exit_status, result.out, result.err));
}

// The router's rules for the servers `live` (by number, each one's server ID): server-ID
// routing first, then the hash over the live servers. Each server's share of the hash goes
// through a counter of its own (chain hashed_to_K), which tells where a datagram was hashed to.
// `rate_limit`, when given, caps each server's datagrams to its clients, e.g. "2 mbytes/second".
std::string ruleset(const std::vector<int>& live, const std::string& rate_limit) {
  std::string to_servers;
  std::vector<std::string> ids;
  std::vector<std::string> shares;
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < live.size(); ++i) {
    const int k = live[i];
    to_servers += fmt::format(
        "  chain to_server_{0} {{\n    ip daddr set {1}\n  }}\n"
        "  chain hashed_to_{0} {{\n    counter goto to_server_{0}\n  }}\n",
        k, server_address(k));
    ids.push_back(fmt::format("{} : goto to_server_{}", k, k));
    shares.push_back(fmt::format("{} : goto hashed_to_{}", i, k));
    sources.push_back(server_address(k));
  }
  std::string limits;
  if (!rate_limit.empty()) {
    for (const int k : live) {
      limits += fmt::format("    ip saddr {} udp sport {} limit rate over {} drop\n",
                            server_address(k), kPort, rate_limit);
    }
  }
  // Offsets in bits from the UDP header: the payload starts at 64. A short header packet (form
  // bit 0) has its Destination Connection ID at payload byte 1, the server ID behind the CID's
  // first octet at byte 2; a long header packet other than an Initial (form bit 1, type bits not
  // 00) with a 16-byte DCID has it at byte 6, the server ID at byte 7. The top three bits of the
  // CID's first octet are its config rotation, 0 for ours.
  return fmt::format(
      "table ip lumbrake\n"
      "delete table ip lumbrake\n"
      "table ip lumbrake {{\n"
      "{0}"
      "  chain by_hash {{\n"
      "    jhash ip saddr . udp sport mod {1} vmap {{ {2} }}\n"
      "  }}\n"
      "  chain balance {{\n"
      "    notrack\n"
      "    @th,64,1 0 @th,72,3 0 @th,80,8 vmap {{ {3} }}\n"
      "    @th,64,1 1 @th,66,2 != 0 @th,104,8 16 @th,112,3 0 @th,120,8 vmap {{ {3} }}\n"
      "    goto by_hash\n"
      "  }}\n"
      "  chain prerouting {{\n"
      "    type filter hook prerouting priority raw; policy accept;\n"
      "    ip daddr {4} udp dport {5} goto balance\n"
      "    ip saddr {{ {6} }} udp sport {5} notrack\n"
      "  }}\n"
      "  chain forward {{\n"
      "    type filter hook forward priority filter; policy accept;\n"
      "{7}"
      "  }}\n"
      "  chain postrouting {{\n"
      "    type filter hook postrouting priority srcnat; policy accept;\n"
      "    ip saddr {{ {6} }} udp sport {5} ip saddr set {4}\n"
      "  }}\n"
      "}}\n",
      to_servers, live.size(), fmt::join(shares, ", "), fmt::join(ids, ", "), kVirtualAddress,
      kPort, fmt::join(sources, ", "), limits);
}

// The namespaces and links above, removed when it goes.
class TestNetwork {
 public:
  explicit TestNetwork(const fs::path& dir) : dir_(dir) {}
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;
  ~TestNetwork() {
    for (const std::string& name : made_) (void)run_command({"ip", "netns", "del", name});
  }

  // Makes the router, the clients' namespace and `servers` server namespaces with their links.
  Status create(int servers) {
    for (const std::string& role : {std::string("router"), std::string("clients")}) {
      LB_TRY(add_namespace(role));
    }
    LB_TRY(link("clients", "10.201.0.2", "10.201.0.1"));
    for (int k = 1; k <= servers; ++k) {
      LB_TRY(add_namespace(fmt::format("s{}", k)));
      LB_TRY(link(fmt::format("s{}", k), server_address(k), fmt::format("10.201.{}.1", k)));
    }
    return run_command(in("router", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  }

  // The namespace of `role` ("router", "clients", "s1", ...).
  std::string name(const std::string& role) const {
    return fmt::format("lbt{}-{}", ::getpid(), role);
  }
  // `argv` run in the namespace of `role`.
  std::vector<std::string> in(const std::string& role, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name(role)});
    return argv;
  }
  // The same for a program given by its absolute path, as ChildProcess takes it.
  std::vector<std::string> program_in(const std::string& role,
                                      std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {kIp, "netns", "exec", name(role)});
    return argv;
  }

  Status route(const std::vector<int>& live, const std::string& rate_limit = "") {
    const fs::path rules = dir_ / "rules.nft";
    write_file(rules, ruleset(live, rate_limit));
    return run_command(in("router", {"nft", "-f", rules.string()}));
  }

  // How many datagrams the hash has sent to `server`.
  std::uint64_t hashed_to(int server) const {
    const auto listed =
        test_support::run_process("/usr/bin/env",
                                  {"env", "ip", "netns", "exec", name("router"), "nft", "list",
                                   "chain", "ip", "lumbrake", fmt::format("hashed_to_{}", server)},
                                  {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    std::smatch packets;
    static const std::regex kPackets("counter packets ([0-9]+)");
    if (!std::regex_search(listed.out, packets, kPackets)) return 0;
    return std::stoull(packets[1].str());
  }

  // Runs `work` on a thread of its own in the clients' namespace (threads it starts stay there,
  // and so do the sockets it opens).
  Status in_clients(const std::function<void()>& work) const {
    Status entered;
    std::thread thread([&] {
      const int fd = ::open(("/run/netns/" + name("clients")).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        entered = ErrorChain::message("cannot enter the clients' namespace");
      } else {
        work();
      }
      if (fd >= 0) ::close(fd);
    });
    thread.join();
    return entered;
  }

 private:
  Status add_namespace(const std::string& role) {
    LB_TRY(run_command({"ip", "netns", "add", name(role)}));
    made_.push_back(name(role));
    return run_command(in(role, {"ip", "link", "set", "lo", "up"}));
  }

  // A veth pair between `role` (at `address`) and the router (at `router_address`), the router
  // its default route.
  Status link(const std::string& role, const std::string& address,
              const std::string& router_address) {
    LB_TRY(run_command({"ip", "link", "add", "uplink", "netns", name(role), "type", "veth", "peer",
                        "name", role, "netns", name("router")}));
    LB_TRY(run_command(in(role, {"ip", "addr", "add", address + "/24", "dev", "uplink"})));
    LB_TRY(run_command(in(role, {"ip", "link", "set", "uplink", "up"})));
    LB_TRY(run_command(in(role, {"ip", "route", "add", "default", "via", router_address})));
    LB_TRY(run_command(in("router", {"ip", "addr", "add", router_address + "/24", "dev", role})));
    return run_command(in("router", {"ip", "link", "set", role, "up"}));
  }

  fs::path dir_;
  std::vector<std::string> made_;
};

Manifest scanned(const fs::path& dir) {
  auto manifest = scan_install_dir(dir);
  EXPECT_TRUE(manifest) << manifest.error().to_string();
  return manifest ? *manifest : Manifest{};
}

// Waits (up to `timeout`, looking every 20 ms) until `process`'s log satisfies `done`.
bool wait_for_log(const ChildProcess& process, const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(process.log_text())) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class BalancerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !run_command({"ip", "netns", "add", network_.name("probe")})) {
      GTEST_SKIP() << "network namespaces cannot be made here (root is needed)";
    }
    ASSERT_TRUE(run_command({"ip", "netns", "del", network_.name("probe")}));
    auto key = server::write_new_server_key(dir_.path() / "server.key");
    ASSERT_TRUE(key) << key.error().to_string();
    key_ = *key;
  }

  // Makes the network with `count` servers, routes to them all and starts each server of the
  // release on its own address with its server ID, the release's files shared, one delta cache.
  void start_servers(int count, const std::string& rate_limit = "") {
    const Status created = network_.create(count);
    ASSERT_TRUE(created) << created.error().to_string();
    std::vector<int> all;
    for (int k = 1; k <= count; ++k) all.push_back(k);
    const Status routed = network_.route(all, rate_limit);
    ASSERT_TRUE(routed) << routed.error().to_string();
    for (int k = 1; k <= count; ++k) {
      servers_[k].emplace(
          network_.program_in(
              fmt::format("s{}", k),
              {LUMBRAKE_BIN_DIR "/lumbrake-server", "serve", "--release", release_.string(),
               "--key", (dir_.path() / "server.key").string(), "--listen",
               fmt::format("0.0.0.0:{}", kPort), "--cache-dir", (dir_.path() / "deltas").string(),
               "--server-id", std::to_string(k), "--max-datagram", "1452"}),
          dir_.path() / fmt::format("server-{}.log", k));
    }
    for (int k = 1; k <= count; ++k) {
      ASSERT_TRUE(wait_for_log(*servers_[k], [](const std::string& log) {
        return log.find("listening on ") != std::string::npos;
      })) << servers_[k]->log_text();
    }
  }

  // The configuration of client `i`: the virtual address (or `host`:`port`), its own install
  // directory and key.
  fs::path client_config(int i, const std::string& host = kVirtualAddress,
                         std::uint16_t port = kPort) {
    const fs::path config = dir_.path() / fmt::format("client-{}.toml", i);
    const client::ClientConfig net{key_.public_key, host, false, port,
                                   client::ClientSecretKey::generate().value()};
    EXPECT_TRUE(client::write_config(
        config, client::LauncherConfig{net, install(i), "https://example.invalid/x"}));
    return config;
  }
  fs::path install(int i) const { return dir_.path() / fmt::format("install-{}", i); }

  // A patch run of client `i` in the clients' namespace, in the background.
  std::unique_ptr<ChildProcess> start_client(int i, const fs::path& config) {
    ++runs_[i];
    const fs::path cache = dir_.path() / fmt::format("cache-{}", i);
    return std::make_unique<ChildProcess>(
        network_.program_in("clients", {PATCH_RUN_DRIVER, config.string()}),
        dir_.path() / fmt::format("client-{}-run-{}.log", i, runs_[i]),
        std::vector<std::string>{"XDG_CACHE_HOME=" + cache.string()});
  }

  static bool finished(const ChildProcess& run) {
    return run.log_text().find("\nFinished\n") != std::string::npos;
  }

  // The release: a file of some MiB and a few small ones.
  void make_release() {
    write_file(release_ / "big.bin", test_support::pseudo_random_content(2'000'000, 5));
    for (int i = 0; i < 8; ++i) {
      write_file(release_ / "small" / fmt::format("file{}", i),
                 test_support::pseudo_random_content(5'000 + 1'000 * i, 50 + i));
    }
  }

  // The sessions a server's log shows, by how far they got.
  static std::size_t opened(const ChildProcess& server) {
    return count(server, "patch stream opened");
  }
  static std::size_t served(const ChildProcess& server) { return count(server, "] sent "); }
  static std::size_t count(const ChildProcess& server, const std::string& text) {
    const std::string log = server.log_text();
    std::size_t found = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  }

  test_support::TempDir dir_;
  TestNetwork network_{dir_.path()};
  fs::path release_ = dir_.path() / "release";
  server::ServerKey key_;
  std::map<int, std::optional<ChildProcess>> servers_;
  std::map<int, int> runs_;
};

// Sixteen clients at once, spread over three servers by the hash of their addresses and ports,
// each server's answers held to 2 MB/s so that a run takes a while. The server of the first
// client to send its manifest is stopped then: its clients' runs end with the error a client
// gets when its server goes, the others converge, and once the router leaves the stopped server
// out, the failed clients' next runs converge on the others.
TEST_F(BalancerTest, SixteenClientsConvergeAndAStoppedServersClientsConvergeOnTheOthers) {
  make_release();
  ASSERT_NO_FATAL_FAILURE(start_servers(3, "2 mbytes/second"));
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<ChildProcess>> first;
  for (int i = 0; i < kClients; ++i) first.push_back(start_client(i, client_config(i)));

  // The first server with a manifest in.
  int stopped = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (stopped == 0 && std::chrono::steady_clock::now() < deadline) {
    for (int k = 1; k <= 3 && stopped == 0; ++k) {
      if (count(*servers_[k], "manifest of ") > 0) stopped = k;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(stopped, 0) << "no server received a manifest";
  servers_[stopped]->signal(SIGTERM);
  ASSERT_EQ(servers_[stopped]->wait_for(10s), 0) << servers_[stopped]->log_text();
  const Status rerouted = [&] {
    std::vector<int> live;
    for (int k = 1; k <= 3; ++k) {
      if (k != stopped) live.push_back(k);
    }
    return network_.route(live);
  }();
  ASSERT_TRUE(rerouted) << rerouted.error().to_string();

  std::vector<int> failed;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(first[i]->wait_for(120s)) << first[i]->log_text();
    if (finished(*first[i])) {
      EXPECT_EQ(scanned(install(i)), scanned(release_));
      continue;
    }
    // The run ended as a run ends whose server goes away: an Error event after no Finished,
    // with the error of a lost connection.
    failed.push_back(i);
    EXPECT_THAT(first[i]->log_text(), HasSubstr("\nError\n"));
    EXPECT_THAT(first[i]->log_text(), ::testing::AnyOf(HasSubstr("EA011"), HasSubstr("EA016")));
  }
  // The stopped server had a manifest in and could not have sent a release at 2 MB/s by then.
  EXPECT_GE(failed.size(), 1u);
  EXPECT_LT(failed.size(), static_cast<std::size_t>(kClients));
  std::size_t served_by_others = 0;
  for (int k = 1; k <= 3; ++k) {
    if (k != stopped) served_by_others += served(*servers_[k]);
  }
  EXPECT_EQ(served_by_others, kClients - failed.size());

  std::vector<std::unique_ptr<ChildProcess>> second;
  for (const int i : failed) second.push_back(start_client(i, client_config(i)));
  for (std::size_t n = 0; n < failed.size(); ++n) {
    SCOPED_TRACE(failed[n]);
    ASSERT_TRUE(second[n]->wait_for(120s)) << second[n]->log_text();
    EXPECT_TRUE(finished(*second[n])) << second[n]->log_text();
    EXPECT_EQ(scanned(install(failed[n])), scanned(release_));
  }
  served_by_others = 0;
  for (int k = 1; k <= 3; ++k) {
    if (k != stopped) served_by_others += served(*servers_[k]);
  }
  EXPECT_EQ(served_by_others, static_cast<std::size_t>(kClients));
}

// The client's port changes in the middle of the operations (a NAT rebinding, through a relay in
// the clients' namespace), to a port that the hash sends to another server: its packets carry
// the server ID of the server it started on, and the router sends them there. The two ports are
// chosen so: a datagram from each, before the run, shows where the hash sends it.
TEST_F(BalancerTest, AClientWhosePortChangesStaysWithItsServer) {
  make_release();
  ASSERT_NO_FATAL_FAILURE(start_servers(2));
  // Two ports that the hash sends to different servers.
  std::map<int, std::uint16_t> port_of;  // server -> a port hashed to it
  for (std::uint16_t port = 42000; port < 42032 && port_of.size() < 2; ++port) {
    const std::uint64_t before[] = {network_.hashed_to(1), network_.hashed_to(2)};
    const Status sent = network_.in_clients([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_port = htons(port);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      ::inet_pton(AF_INET, kVirtualAddress, &to.sin_addr);
      const std::uint8_t initial[] = {0xc0, 0, 0, 0, 1};  // too short to be one: dropped
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0) {
        (void)::sendto(fd, initial, sizeof(initial), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof(to));
      }
      if (fd >= 0) ::close(fd);
    });
    ASSERT_TRUE(sent) << sent.error().to_string();
    for (int tries = 0; tries < 100; ++tries) {
      const int moved = network_.hashed_to(1) > before[0]   ? 1
                        : network_.hashed_to(2) > before[1] ? 2
                                                            : 0;
      if (moved != 0) {
        port_of.emplace(moved, port);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(port_of.size(), 2u) << "no two ports hashed to different servers";

  // The relay starts on the port hashed to server 1 and moves to the one hashed to server 2;
  // its path is slow enough that the release takes some seconds.
  std::optional<test_support::ImpairRelay> relay;
  const Status started = network_.in_clients([&] {
    test_support::RelayOptions options;
    options.listen = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    options.server = asio::ip::udp::endpoint(asio::ip::make_address(kVirtualAddress), kPort);
    options.up.rate_bits_per_second = 10'000'000;
    options.down = options.up;
    options.upstream_ports = {port_of[1], port_of[2]};
    auto made = test_support::ImpairRelay::start(std::move(options));
    if (made) relay.emplace(std::move(made).value());
  });
  ASSERT_TRUE(started) << started.error().to_string();
  ASSERT_TRUE(relay.has_value());
  EXPECT_EQ(relay->upstream_port(), port_of[1]);

  auto run = start_client(0, client_config(0, "127.0.0.1", relay->listen_port()));
  // The move once the operations are under way: 200 KB of the release have come down.
  std::uint64_t down_before = 0;
  for (int tries = 0; tries < 6000 && down_before < 200'000; ++tries) {
    down_before = relay->stats().down.forwarded_bytes;
    if (down_before < 200'000) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(down_before, 200'000u) << run->log_text();
  auto rebound = relay->rebind();
  ASSERT_TRUE(rebound) << rebound.error().to_string();
  EXPECT_EQ(*rebound, port_of[2]);
  ASSERT_TRUE(run->wait_for(120s)) << run->log_text();
  EXPECT_TRUE(finished(*run)) << run->log_text() << servers_[1]->log_text()
                              << servers_[2]->log_text();
  EXPECT_EQ(scanned(install(0)), scanned(release_));
  // Over 1 MB came down after the change, from the server the run started on; the other one
  // never saw the client's stream.
  EXPECT_GT(relay->stats().down.forwarded_bytes, down_before + 1'000'000) << down_before;
  EXPECT_EQ(served(*servers_[1]), 1u) << servers_[1]->log_text();
  EXPECT_EQ(opened(*servers_[2]), 0u) << servers_[2]->log_text();
}

}  // namespace
}  // namespace lumbrake
