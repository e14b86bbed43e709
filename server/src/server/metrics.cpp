#include "server/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "common/mutex.h"
#include "server/options.h"

namespace lumbrake::server {
namespace {

struct SessionEndLabels {
  SessionEnd end;
  const char* outcome;
  const char* reason;
};
constexpr SessionEndLabels kSessionEnds[] = {
    {SessionEnd::kDone, "done", "done"},
    {SessionEnd::kProtocol, "failed", "protocol"},
    {SessionEnd::kServerError, "failed", "server_error"},
    {SessionEnd::kOutOfMemory, "failed", "out_of_memory"},
    {SessionEnd::kDisconnected, "failed", "disconnected"},
    {SessionEnd::kIdle, "timed_out", "idle"},
    {SessionEnd::kFrame, "timed_out", "frame"},
    {SessionEnd::kStall, "timed_out", "stall"},
    {SessionEnd::kRefused, "refused", "allow_list"},
};
static_assert(std::size(kSessionEnds) == static_cast<std::size_t>(SessionEnd::kRefused) + 1);

constexpr const char* kSentKinds[] = {"file", "delta", "other"};  // by SentKind
static_assert(std::size(kSentKinds) == static_cast<std::size_t>(SentKind::kOther) + 1);

constexpr const char* kOperationKinds[] = {"remove", "add", "patch_full", "patch_delta"};
static_assert(std::size(kOperationKinds) ==
              static_cast<std::size_t>(PlannedOperation::Kind::PatchDelta) + 1);

template <typename Metric, std::size_t N>
std::array<Metric*, N> add_each(prometheus::Family<Metric>& family, const char* label,
                                const char* const (&values)[N]) {
  std::array<Metric*, N> added{};
  for (std::size_t i = 0; i < N; ++i) added[i] = &family.Add({{label, values[i]}});
  return added;
}

prometheus::Family<prometheus::Counter>& counter_family(prometheus::Registry& registry,
                                                        const std::string& name,
                                                        const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

prometheus::Family<prometheus::Gauge>& gauge_family(prometheus::Registry& registry,
                                                    const std::string& name,
                                                    const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

// A family of one sample without labels, made at each scrape.
prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type,
                                double value,
                                std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {std::move(metric)}};
}

// The QUIC endpoint's counters, read at each scrape.
class EndpointCollectable final : public prometheus::Collectable {
 public:
  explicit EndpointCollectable(std::function<quic::EndpointCounters()> counters)
      : counters_(std::move(counters)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    const quic::EndpointCounters c = counters_();
    using prometheus::MetricType;
    const auto counter = [](std::string name, std::string help, std::uint64_t value) {
      return single(std::move(name), std::move(help), MetricType::Counter,
                    static_cast<double>(value));
    };
    std::vector<prometheus::MetricFamily> families;
    families.push_back(single("lumbrake_quic_connections_open",
                              "QUIC connections held now, handshaking, open or closing.",
                              MetricType::Gauge, static_cast<double>(c.connections)));
    families.push_back(counter("lumbrake_quic_handshakes_started_total",
                               "Connections accepted from a client's Initial.",
                               c.handshakes_started));
    families.push_back(counter("lumbrake_quic_handshakes_completed_total",
                               "Accepted connections whose handshake completed.",
                               c.handshakes_completed));
    families.push_back(
        counter("lumbrake_quic_retries_sent_total", "Retry packets sent.", c.retries_sent));
    families.push_back(counter("lumbrake_quic_retry_tokens_refused_total",
                               "Initials whose Retry token failed.", c.tokens_refused));
    families.push_back(counter(
        "lumbrake_quic_initials_refused_total",
        "Initials refused: their address held its share, or every connection was held and busy.",
        c.refused));
    families.push_back(counter("lumbrake_quic_connections_made_room_total",
                               "Idle connections closed to make room for a new client.",
                               c.made_room));
    prometheus::MetricFamily dropped{"lumbrake_quic_datagrams_dropped_total",
                                     "Datagrams dropped unread, by why.",
                                     MetricType::Counter,
                                     {}};
    const std::pair<const char*, std::uint64_t> reasons[] = {
        {"malformed", c.dropped_malformed},
        {"unknown_connection", c.dropped_unknown_connection},
        {"full", c.dropped_full},
    };
    for (const auto& [reason, value] : reasons) {
      prometheus::ClientMetric metric;
      metric.label = {{"reason", reason}};
      metric.counter.value = static_cast<double>(value);
      dropped.metric.push_back(std::move(metric));
    }
    families.push_back(std::move(dropped));
    return families;
  }

 private:
  std::function<quic::EndpointCounters()> counters_;
};

// The process's own figures, under the names Prometheus's client libraries give them.
class ProcessCollectable final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> families;
    if (const std::optional<Stat> stat = read_stat()) {
      const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      const auto page = static_cast<double>(::sysconf(_SC_PAGESIZE));
      families.push_back(single(
          "process_cpu_seconds_total", "User and system CPU time spent in seconds.",
          MetricType::Counter, static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks));
      families.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                                MetricType::Gauge, static_cast<double>(stat->rss_pages) * page));
      families.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                                MetricType::Gauge, static_cast<double>(stat->vsize_bytes)));
      if (const std::optional<double> boot = boot_time()) {
        families.push_back(single("process_start_time_seconds",
                                  "Start time of the process since the Unix epoch in seconds.",
                                  MetricType::Gauge,
                                  *boot + static_cast<double>(stat->start_ticks) / ticks));
      }
    }
    std::error_code error;
    std::size_t open = 0;
    for (std::filesystem::directory_iterator fd("/proc/self/fd", error), end; !error && fd != end;
         fd.increment(error)) {
      ++open;
    }
    if (!error) {
      families.push_back(single("process_open_fds", "Number of open file descriptors.",
                                MetricType::Gauge, static_cast<double>(open)));
    }
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      families.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                                MetricType::Gauge, static_cast<double>(files.rlim_cur)));
    }
    return families;
  }

 private:
  struct Stat {
    unsigned long long user_ticks = 0;
    unsigned long long system_ticks = 0;
    unsigned long long start_ticks = 0;
    unsigned long long vsize_bytes = 0;
    long long rss_pages = 0;
  };

  // The fields of /proc/self/stat (proc(5)) after the command name, which may hold spaces and
  // parentheses and ends at the last ')'.
  static std::optional<Stat> read_stat() {
    const std::optional<std::string> line = first_line("/proc/self/stat");
    if (!line) return std::nullopt;
    const std::size_t name_end = line->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(line->substr(name_end + 1));
    // Fields 3 to 24: state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt,
    // cmajflt, utime, stime, cutime, cstime, priority, nice, num_threads, itrealvalue,
    // starttime, vsize, rss.
    std::string state;
    long long skipped = 0;
    Stat stat;
    fields >> state;
    for (int i = 4; i <= 13; ++i) fields >> skipped;
    fields >> stat.user_ticks >> stat.system_ticks;
    for (int i = 16; i <= 21; ++i) fields >> skipped;
    fields >> stat.start_ticks >> stat.vsize_bytes >> stat.rss_pages;
    if (!fields) return std::nullopt;
    return stat;
  }

  static std::optional<std::string> first_line(const char* path) {
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) return std::nullopt;
    std::array<char, 4096> line{};
    const bool read = std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr;
    std::fclose(file);
    if (!read) return std::nullopt;
    return std::string(line.data());
  }

  // When the system booted, in seconds since the epoch ("btime" of /proc/stat).
  static std::optional<double> boot_time() {
    std::ifstream in("/proc/stat");
    for (std::string key; in >> key;) {
      if (key == "btime") {
        double seconds = 0;
        if (in >> seconds) return seconds;
        return std::nullopt;
      }
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
  }
};

}  // namespace

struct ServerMetrics::Families {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  prometheus::Counter& sessions_started =
      counter_family(*registry, "lumbrake_sessions_started_total",
                     "Sessions started: patch streams opened, and clients refused by the "
                     "allow-list.")
          .Add({});
  prometheus::Family<prometheus::Counter>& sessions_ended_family = counter_family(
      *registry, "lumbrake_sessions_ended_total", "Sessions ended, by outcome and reason.");
  std::array<prometheus::Counter*, std::size(kSessionEnds)> sessions_ended = [this] {
    std::array<prometheus::Counter*, std::size(kSessionEnds)> added{};
    for (std::size_t i = 0; i < added.size(); ++i) {
      added[i] = &sessions_ended_family.Add(
          {{"outcome", kSessionEnds[i].outcome}, {"reason", kSessionEnds[i].reason}});
    }
    return added;
  }();
  prometheus::Gauge& sessions_open =
      gauge_family(*registry, "lumbrake_sessions_open", "Sessions running now.").Add({});
  std::array<prometheus::Counter*, std::size(kSentKinds)> sent_bytes =
      add_each(counter_family(*registry, "lumbrake_sent_bytes_total",
                              "Bytes written on patch streams, by what they carry: whole files, "
                              "deltas, other messages."),
               "kind", kSentKinds);
  std::array<prometheus::Counter*, std::size(kOperationKinds)> operations =
      add_each(counter_family(*registry, "lumbrake_operations_total",
                              "Operations sent to clients, by kind."),
               "kind", kOperationKinds);
  prometheus::Counter& deltas_prepared =
      counter_family(*registry, "lumbrake_deltas_prepared_total",
                     "Deltas from the previous releases ready when a release was loaded.")
          .Add({});
  prometheus::Counter& deltas_from_cache =
      counter_family(*registry, "lumbrake_deltas_from_cache_total",
                     "Deltas that plans found in the delta cache.")
          .Add({});
  prometheus::Counter& deltas_encoded_on_demand =
      counter_family(*registry, "lumbrake_deltas_encoded_on_demand_total",
                     "Deltas that plans had to encode.")
          .Add({});
  prometheus::Counter& delta_encode_seconds =
      counter_family(*registry, "lumbrake_delta_encode_seconds_total",
                     "Time spent encoding deltas, at a release's load and on demand.")
          .Add({});
  prometheus::Family<prometheus::Gauge>& release_info = gauge_family(
      *registry, "lumbrake_release_info", "1 for the release being served, by manifest digest.");
  prometheus::Gauge& release_files =
      gauge_family(*registry, "lumbrake_release_files", "Files of the release being served.")
          .Add({});
  prometheus::Gauge& release_bytes =
      gauge_family(*registry, "lumbrake_release_bytes",
                   "Bytes of the files of the release being served, together.")
          .Add({});
  prometheus::Family<prometheus::Counter>& reloads_family = counter_family(
      *registry, "lumbrake_release_reloads_total", "Reloads of the release on SIGHUP, by result.");
  prometheus::Counter& reloads_succeeded = reloads_family.Add({{"result", "success"}});
  prometheus::Counter& reloads_failed = reloads_family.Add({{"result", "failure"}});

  Mutex release_mutex;
  prometheus::Gauge* served_release LB_GUARDED_BY(release_mutex) = nullptr;
};

ServerMetrics::ServerMetrics() : families_(std::make_unique<Families>()) {}
ServerMetrics::~ServerMetrics() = default;

void ServerMetrics::session_started() {
  families_->sessions_started.Increment();
  families_->sessions_open.Increment();
}

void ServerMetrics::session_ended(SessionEnd end) {
  families_->sessions_ended[static_cast<std::size_t>(end)]->Increment();
  families_->sessions_open.Decrement();
}

void ServerMetrics::client_refused() {
  families_->sessions_started.Increment();
  families_->sessions_ended[static_cast<std::size_t>(SessionEnd::kRefused)]->Increment();
}

void ServerMetrics::sent(SentKind kind, std::uint64_t bytes) {
  families_->sent_bytes[static_cast<std::size_t>(kind)]->Increment(static_cast<double>(bytes));
}

void ServerMetrics::operation_sent(PlannedOperation::Kind kind) {
  families_->operations[static_cast<std::size_t>(kind)]->Increment();
}

void ServerMetrics::deltas_prepared(std::size_t ready) {
  families_->deltas_prepared.Increment(static_cast<double>(ready));
}

void ServerMetrics::delta_planned(const StoredDelta& delta) {
  if (delta.encode_seconds) {
    families_->deltas_encoded_on_demand.Increment();
  } else {
    families_->deltas_from_cache.Increment();
  }
}

void ServerMetrics::delta_encoded(double seconds) {
  families_->delta_encode_seconds.Increment(seconds);
}

void ServerMetrics::release_served(const Release& release) {
  const MutexLock lock(families_->release_mutex);
  if (families_->served_release != nullptr) {
    families_->release_info.Remove(families_->served_release);
  }
  families_->served_release =
      &families_->release_info.Add({{"manifest_digest", release.digest().to_hex()}});
  families_->served_release->Set(1);
  families_->release_files.Set(static_cast<double>(release.manifest().entries.size()));
  families_->release_bytes.Set(static_cast<double>(release.total_bytes()));
}

void ServerMetrics::release_reloaded(bool succeeded) {
  (succeeded ? families_->reloads_succeeded : families_->reloads_failed).Increment();
}

std::optional<StoredDelta> MeteredDeltas::stored(const Digest& old_digest,
                                                 const Digest& new_digest) {
  std::optional<StoredDelta> found = deltas_.stored(old_digest, new_digest);
  if (metrics_ != nullptr && found && use_ == Use::kPlan) metrics_->delta_planned(*found);
  return found;
}

Result<StoredDelta> MeteredDeltas::delta(const std::filesystem::path& old_file,
                                         const Digest& old_digest,
                                         const std::filesystem::path& new_file,
                                         const Digest& new_digest) {
  Result<StoredDelta> found = deltas_.delta(old_file, old_digest, new_file, new_digest);
  if (metrics_ == nullptr || !found) return found;
  if (found->encode_seconds) metrics_->delta_encoded(*found->encode_seconds);
  if (use_ == Use::kPlan) metrics_->delta_planned(*found);
  return found;
}

std::string MetricsAddress::to_string() const {
  return fmt::format("{}:{}", address.to_string(), port);
}

Result<MetricsAddress> parse_metrics_address(std::string_view text) {
  const auto invalid = [&] {
    return ErrorChain::message(fmt::format(
        "invalid --metrics \"{}\"; it takes an IPv4 address and a port, e.g. 127.0.0.1:9464",
        text));
  };
  auto parsed = parse_listen_address(text);
  if (!parsed || !parsed->address().is_v4()) return invalid();
  return MetricsAddress{parsed->address().to_v4(), parsed->port()};
}

struct MetricsExposer::Parts {
  std::shared_ptr<prometheus::Collectable> process = std::make_shared<ProcessCollectable>();
  std::shared_ptr<prometheus::Collectable> endpoint;
  std::shared_ptr<prometheus::Registry> registry;
  // Last, so that it goes first: it stops serving before what it serves goes.
  std::unique_ptr<prometheus::Exposer> exposer;
};

MetricsExposer::MetricsExposer(std::unique_ptr<Parts> parts, MetricsAddress local)
    : parts_(std::move(parts)), local_(std::move(local)) {}
MetricsExposer::~MetricsExposer() = default;

Result<std::unique_ptr<MetricsExposer>> MetricsExposer::start(
    const MetricsAddress& address, const ServerMetrics& metrics,
    std::function<quic::EndpointCounters()> endpoint) {
  auto parts = std::make_unique<Parts>();
  parts->endpoint = std::make_shared<EndpointCollectable>(std::move(endpoint));
  parts->registry = metrics.families_->registry;
  const std::string where = address.to_string();
  // One thread answers: a scrape is a few kilobytes every few seconds.
  try {
    parts->exposer = std::make_unique<prometheus::Exposer>(where, 1);
  } catch (const std::exception& refused) {
    return ErrorChain::message(
        fmt::format("cannot serve metrics on {}: {}", where, refused.what()));
  }
  const std::vector<int> ports = parts->exposer->GetListeningPorts();
  if (ports.size() != 1) {
    return ErrorChain::message(fmt::format("cannot serve metrics on {}", where));
  }
  parts->exposer->RegisterCollectable(parts->registry);
  parts->exposer->RegisterCollectable(parts->endpoint);
  parts->exposer->RegisterCollectable(parts->process);
  const MetricsAddress local{address.address, static_cast<std::uint16_t>(ports[0])};
  return std::unique_ptr<MetricsExposer>(new MetricsExposer(std::move(parts), local));
}

}  // namespace lumbrake::server
