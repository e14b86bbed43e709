// lumbrake-server serve --metrics against Prometheus itself: Prometheus scrapes the server while
// clients made from our libraries patch directories, and the figures are read back through
// Prometheus's HTTP query API and held against what the clients saw, the delta cache holds and
// the release is; promtool checks the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/scan.h"
#include "library_client.h"
#include "server/keys.h"
#include "server_peer.h"
#include "test_support/child_process.h"
#include "test_support/process.h"
#include "test_support/quic_peers.h"
#include "test_support/temp_dir.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::PatchRun;
using test_support::write_file;
using ::testing::HasSubstr;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kCurl = "/usr/bin/curl";

// The port in the first "PREFIX<digits>" of `text`; 0 when there is none.
std::uint16_t port_after(const std::string& text, const std::string& prefix) {
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(text.substr(at + prefix.size())));
}

// Prometheus with a data directory of its own, scraping one target every second.
class Prometheus {
 public:
  Prometheus(const fs::path& dir, const std::string& target) {
    write_file(dir / "prometheus.yml", fmt::format("global:\n"
                                                   "  scrape_interval: 1s\n"
                                                   "scrape_configs:\n"
                                                   "  - job_name: lumbrake\n"
                                                   "    static_configs:\n"
                                                   "      - targets: ['{}']\n",
                                                   target));
    process_.emplace(
        std::vector<std::string>{kPrometheus, "--config.file=" + (dir / "prometheus.yml").string(),
                                 "--storage.tsdb.path=" + (dir / "tsdb").string(),
                                 "--web.listen-address=127.0.0.1:0"},
        dir / "prometheus.log");
    for (int tries = 0; tries < 1500 && port_ == 0; ++tries) {
      port_ = port_after(process_->log_text(), "msg=\"Listening on\" address=127.0.0.1:");
      if (port_ == 0 && process_->wait_for(20ms)) break;  // it ended
    }
  }

  bool running() const { return port_ != 0; }
  std::string log() const { return process_->log_text(); }

  // The value of a PromQL query whose answer is one sample; nothing while it has none.
  std::optional<double> value(const std::string& query) const {
    const auto answer =
        test_support::run_process(kCurl,
                                  {"curl", "-sf", "--get", "--data-urlencode", "query=" + query,
                                   fmt::format("http://127.0.0.1:{}/api/v1/query", port_)},
                                  {});
    static const std::regex kSample(
        R"re("result":\[\{"metric":\{[^}]*\},"value":\[[0-9.e+-]+,"([^"]+)"\]\}\])re");
    std::smatch sample;
    if (answer.exit_status != 0 || !std::regex_search(answer.out, sample, kSample)) {
      return std::nullopt;
    }
    return std::stod(sample[1].str());
  }

  // Waits (up to 30 s, a scrape a second) until `query` answers `expected`; the last answer.
  std::optional<double> wait_for(const std::string& query, double expected) const {
    std::optional<double> last;
    for (int tries = 0; tries < 300; ++tries) {
      last = value(query);
      if (last == expected) break;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

 private:
  std::optional<test_support::ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// A UDP datagram from a socket of its own to 127.0.0.1:`port`.
void send_datagram(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof(to)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class MetricsTest : public ::testing::Test {
 protected:
  Result<PatchRun> patch(const fs::path& dir, const client::ClientSecretKey& key) {
    client::ClientConfig config{peer_.key().public_key, "127.0.0.1", false, peer_.port(), key};
    std::optional<Result<PatchRun>> result;
    test_support::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
      result.emplace(co_await test_support::patch_dir(config, dir));
    });
    return std::move(*result);
  }

  static Digest digest_of(const fs::path& dir) {
    auto manifest = scan_install_dir(dir);
    EXPECT_TRUE(manifest);
    return manifest ? manifest_digest(*manifest) : Digest{};
  }

  test_support::TempDir dir_;
  test_support::ServerPeer peer_;
};

TEST_F(MetricsTest, PrometheusReadsWhatTheServerDid) {
  // A: big.bin, other.bin (big.bin edited) and readme.txt. B: big.bin edited, copy.bin holding
  // A's big.bin, readme.txt changed; other.bin gone. The deltas prepared at start are those of
  // big.bin and readme.txt; a client whose copy.bin holds A's other.bin needs a delta encoded on
  // demand.
  const fs::path a = dir_ / "release-a";
  const fs::path b = dir_ / "release-b";
  const std::string x = test_support::pseudo_random_content(1'500'000, 21);
  std::string z = x;
  z.replace(100'000, 6, "OTHERS");
  std::string y = x;
  y.replace(700'000, 6, "EDITED");
  write_file(a / "big.bin", x);
  write_file(a / "other.bin", z);
  write_file(a / "readme.txt", "version A\n");
  write_file(b / "big.bin", y);
  write_file(b / "copy.bin", x);
  write_file(b / "readme.txt", "version B\n");

  std::vector<client::ClientSecretKey> allowed;
  std::string list;
  for (int i = 0; i < 3; ++i) {
    allowed.push_back(client::ClientSecretKey::generate().value());
    list += server::key_hex(allowed.back().public_key()) + "\n";
  }
  write_file(dir_ / "clients", list);
  peer_.serve(b, {"--previous", a.string(), "--clients", (dir_ / "clients").string(), "--metrics",
                  "127.0.0.1:0"});
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  const std::uint16_t metrics_port = port_after(peer_.log(), "metrics on http://127.0.0.1:");
  ASSERT_NE(metrics_port, 0) << peer_.log();
  const std::string page = fmt::format("http://127.0.0.1:{}/metrics", metrics_port);
  const Prometheus prometheus(dir_ / "prometheus", fmt::format("127.0.0.1:{}", metrics_port));
  ASSERT_TRUE(prometheus.running()) << prometheus.log();

  const fs::path empty = dir_ / "install-empty";
  const fs::path old = dir_ / "install-old";
  const fs::path copied = dir_ / "install-copied";
  fs::create_directories(empty);
  fs::copy(a, old, fs::copy_options::recursive);
  write_file(copied / "copy.bin", z);
  std::vector<PatchRun> runs;
  for (const auto& [install, key] : {std::pair{empty, &allowed[0]}, std::pair{old, &allowed[1]},
                                     std::pair{copied, &allowed[2]}}) {
    auto run = patch(install, *key);
    ASSERT_TRUE(run) << run.error().to_string() << "\n" << peer_.log();
    EXPECT_EQ(digest_of(install), digest_of(b));
    runs.push_back(*run);
  }
  const fs::path refused_install = dir_ / "install-refused";
  fs::create_directories(refused_install);
  EXPECT_FALSE(patch(refused_install, client::ClientSecretKey::generate().value()));
  ASSERT_TRUE(peer_.wait_for_log("refused client ")) << peer_.log();
  // A datagram that is no QUIC packet, and a short header packet for no connection.
  send_datagram(peer_.port(), {0x00});
  std::vector<std::uint8_t> stray(40, 0x5a);
  stray[0] = 0x40;
  send_datagram(peer_.port(), stray);

  // What the clients saw, all together.
  std::map<std::string, int> operations;
  std::uint64_t file_bytes = 0;
  std::uint64_t delta_bytes = 0;
  std::uint64_t stream_bytes = 0;
  for (const PatchRun& run : runs) {
    for (const auto& [kind, count] : run.operations) operations[kind] += count;
    file_bytes += run.file_bytes;
    delta_bytes += run.delta_bytes;
    stream_bytes += run.stream_bytes;
  }
  EXPECT_EQ(operations["delta"], 2);  // big.bin from the cache, copy.bin encoded for its client
  std::size_t stored = 0;
  for (const auto& file : fs::directory_iterator(peer_.delta_cache())) {
    stored += file.path().extension() == ".vcdiff" ? 1 : 0;
  }
  EXPECT_EQ(stored, 3u);

  struct Expected {
    std::string query;
    double value;
  };
  const Expected expected[] = {
      {"lumbrake_sessions_started_total", 4},
      {R"(lumbrake_sessions_ended_total{outcome="done",reason="done"})", 3},
      {R"(lumbrake_sessions_ended_total{outcome="refused",reason="allow_list"})", 1},
      {"sum(lumbrake_sessions_ended_total)", 4},
      {"lumbrake_sessions_open", 0},
      {"sum(lumbrake_sent_bytes_total)", static_cast<double>(stream_bytes)},
      {R"(lumbrake_operations_total{kind="add"})", static_cast<double>(operations["add"])},
      {R"(lumbrake_operations_total{kind="remove"})", static_cast<double>(operations["remove"])},
      {R"(lumbrake_operations_total{kind="patch_full"})", static_cast<double>(operations["full"])},
      {R"(lumbrake_operations_total{kind="patch_delta"})",
       static_cast<double>(operations["delta"])},
      {"lumbrake_deltas_prepared_total", 2},
      {"lumbrake_deltas_from_cache_total", 2},  // big.bin and readme.txt for the old install
      {"lumbrake_deltas_encoded_on_demand_total", static_cast<double>(stored) - 2},
      {"count(lumbrake_release_info)", 1},
      {fmt::format(R"(lumbrake_release_info{{manifest_digest="{}"}})", digest_of(b).to_hex()), 1},
      {"lumbrake_release_files", 3},
      {"lumbrake_release_bytes", static_cast<double>(y.size() + x.size() + 10)},
      {"lumbrake_quic_handshakes_started_total", 4},
      {"lumbrake_quic_handshakes_completed_total", 3},
      {"lumbrake_quic_retries_sent_total", 0},
      {"lumbrake_quic_connections_open", 0},
      {R"(lumbrake_quic_datagrams_dropped_total{reason="malformed"})", 1},
      {R"(lumbrake_quic_datagrams_dropped_total{reason="unknown_connection"})", 1},
      {R"(lumbrake_quic_datagrams_dropped_total{reason="full"})", 0},
  };
  for (const Expected& e : expected) {
    EXPECT_EQ(prometheus.wait_for(e.query, e.value), e.value) << e.query;
  }
  // The data of the files and deltas, each in its frame (a header of some bytes).
  const double ops = operations["add"] + operations["full"] + operations["delta"];
  const auto sent_file = prometheus.value(R"(lumbrake_sent_bytes_total{kind="file"})");
  const auto sent_delta = prometheus.value(R"(lumbrake_sent_bytes_total{kind="delta"})");
  ASSERT_TRUE(sent_file && sent_delta);
  EXPECT_GE(*sent_file, static_cast<double>(file_bytes));
  EXPECT_LE(*sent_file, static_cast<double>(file_bytes) + 256 * ops);
  EXPECT_GE(*sent_delta, static_cast<double>(delta_bytes));
  EXPECT_LE(*sent_delta, static_cast<double>(delta_bytes) + 256 * ops);
  EXPECT_GT(prometheus.value("lumbrake_delta_encode_seconds_total").value_or(0), 0);
  EXPECT_GT(prometheus.value("process_cpu_seconds_total").value_or(0), 0);
  EXPECT_GT(prometheus.value("process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_GE(prometheus.value("process_open_fds").value_or(0), 3);
  EXPECT_GE(prometheus.value("process_max_fds - process_open_fds").value_or(-1), 0);
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  const double started = prometheus.value("process_start_time_seconds").value_or(0);
  EXPECT_LT(now - started, 3600);
  EXPECT_GE(now - started, 0);

  // promtool finds the page well formed and the names as Prometheus's conventions have them.
  const auto checked = test_support::run_process(
      "/bin/sh", {"sh", "-c", fmt::format("{} -sf {} | {} check metrics", kCurl, page, kPromtool)},
      {});
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;

  // A reload: the new release's digest replaces the old one's.
  write_file(b / "added.txt", "added");
  peer_.signal(SIGHUP);
  ASSERT_TRUE(peer_.wait_for_log("serving the new release")) << peer_.log();
  EXPECT_EQ(prometheus.wait_for(R"(lumbrake_release_reloads_total{result="success"})", 1), 1);
  EXPECT_EQ(prometheus.wait_for(fmt::format(R"(lumbrake_release_info{{manifest_digest="{}"}})",
                                            digest_of(b).to_hex()),
                                1),
            1);
  EXPECT_EQ(prometheus.wait_for("count(lumbrake_release_info)", 1), 1);
  EXPECT_EQ(prometheus.wait_for("lumbrake_release_files", 4), 4);
}

}  // namespace
}  // namespace lumbrake
