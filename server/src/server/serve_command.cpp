// serve: publishes a release directory to clients over QUIC.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include "common/user_cache_dir.h"
#include "crypto/suites.h"
#include "protocol/protocol.h"
#include "quic/datagram_size.h"
#include "server/commands.h"
#include "server/delta_cache.h"
#include "server/keys.h"
#include "server/metrics.h"
#include "server/options.h"
#include "server/serve.h"
#include "server/service.h"
#include "server/session.h"
#include "server/tuning.h"

namespace lumbrake::server {
namespace {

constexpr OptionSpec kServeOptions[] = {
    {"release", true, false},          {"key", true, false},
    {"previous", false, true},         {"listen", false, false},
    {"suites", false, false},          {"clients", false, false},
    {"cache-dir", false, false},       {"secondary", false, false},
    {"congestion", false, false},      {"max-datagram", false, false},
    {"encode-memory", false, false},   {"max-connections", false, false},
    {"max-per-address", false, false}, {"frame-timeout", false, false},
    {"stall-timeout", false, false},   {"idle-timeout", false, false},
    {"cache-limit", false, false},     {"metrics", false, false},
    {"server-id", false, false},
};

// The value of the option `name`, a whole number (of `unit`, for its error) from `low` to
// `high`; `fallback` when the option is not given.
Result<std::uint64_t> number_option(const CommandOptions& parsed, std::string_view name,
                                    std::uint64_t fallback, std::uint64_t low, std::uint64_t high,
                                    std::string_view unit = "") {
  const auto text = parsed.value(name);
  if (!text) return fallback;
  const std::optional<std::uint64_t> number = parse_decimal(*text);
  if (!number || *number < low || *number > high) {
    return ErrorChain::message(
        fmt::format("invalid --{} \"{}\"; it takes a number{}{} from {} to {}", name, *text,
                    unit.empty() ? "" : " of ", unit, low, high));
  }
  return *number;
}

Result<SessionTimeouts> session_timeouts(const CommandOptions& parsed) {
  constexpr std::uint64_t kDay = 24 * 3600;
  const SessionContext defaults;
  const auto seconds = [](std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(ms).count());
  };
  LB_ASSIGN_OR_RETURN(
      const std::uint64_t frame,
      number_option(parsed, "frame-timeout", seconds(defaults.frame_timeout), 1, kDay));
  LB_ASSIGN_OR_RETURN(
      const std::uint64_t stall,
      number_option(parsed, "stall-timeout", seconds(defaults.stall_timeout), 1, kDay));
  LB_ASSIGN_OR_RETURN(
      const std::uint64_t idle,
      number_option(parsed, "idle-timeout", seconds(defaults.idle_timeout), 1, kDay));
  return SessionTimeouts{std::chrono::seconds(frame), std::chrono::seconds(stall),
                         std::chrono::seconds(idle)};
}

// Raises the soft limit of open files to the hard limit: each connection at work holds a file
// of the release open, and the default soft limit of 1,024 is below the connections a server
// holds. Returns the connections the limit leaves room for (connections_for_open_files), and
// warns when that is fewer than `connections`.
std::size_t raise_open_file_limit(std::size_t connections) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return connections;
  if (files.rlim_cur < files.rlim_max) {
    const rlim_t before = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) files.rlim_cur = before;
  }
  if (files.rlim_cur == RLIM_INFINITY) return connections;
  const std::size_t held = connections_for_open_files(files.rlim_cur, connections);
  if (held < connections) {
    log_line(
        fmt::format("warning: at most {} files may be open, too few for {} connections; "
                    "holding at most {}; raise the limit (LimitNOFILE) or lower --max-connections",
                    files.rlim_cur, connections, held));
  }
  return held;
}

// QUIC's smallest allowed datagram size.
constexpr std::size_t kMinDatagram = 1200;

// The most memory --encode-memory takes, in MiB (1 TiB).
constexpr std::uint64_t kMaxEncodeMemory = std::uint64_t{1} << 20;
// The largest --cache-limit, in MiB (1 PiB).
constexpr std::uint64_t kMaxCacheLimit = std::uint64_t{1} << 30;

// "TLS13_AES_128_GCM_SHA256,TLS13_CHACHA20_POLY1305_BLAKE3": the suites in that order.
Result<std::vector<const crypto::CipherSuite*>> parse_suites(const std::string& list) {
  std::vector<const crypto::CipherSuite*> suites;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string name = list.substr(start, comma - start);
    const crypto::CipherSuite* found = nullptr;
    for (const crypto::CipherSuite* suite : crypto::kAllCipherSuites) {
      if (suite->name == name) found = suite;
    }
    if (found == nullptr) {
      std::vector<std::string_view> names;
      for (const crypto::CipherSuite* suite : crypto::kAllCipherSuites)
        names.push_back(suite->name);
      return ErrorChain::message(
          fmt::format("unknown suite \"{}\"; the suites are {}", name, fmt::join(names, ", ")));
    }
    suites.push_back(found);
    start = comma + 1;
  }
  return suites;
}

// The user cache directory's "lumbrake-server/deltas".
Result<std::filesystem::path> default_cache_dir() {
  const auto user_dir = user_cache_dir(CacheDirSources::from_process());
  if (!user_dir) return ErrorChain::message("no user cache directory; give --cache-dir");
  return *user_dir / "lumbrake-server" / "deltas";
}

// The largest server ID: one octet (quic/connection_id.h).
constexpr std::uint64_t kMaxServerId = 255;

// `metrics`, when not null, is told of each client refused.
Result<ServeOptions> serve_options(const CommandOptions& parsed, const ServerKey& key,
                                   ServerMetrics* metrics) {
  ServeOptions options;
  const std::string listen =
      parsed.value("listen").value_or(fmt::format("[::]:{}", protocol::kDefaultPort));
  LB_ASSIGN_OR_RETURN(options.listen, parse_listen_address(listen));
  options.key_seed = key.seed;
  if (const auto clients = parsed.value("clients")) {
    LB_ASSIGN_OR_RETURN(options.client_keys, read_client_list(*clients));
  }
  if (const auto suites = parsed.value("suites")) {
    LB_ASSIGN_OR_RETURN(options.suites, parse_suites(*suites));
  }
  if (const auto congestion = parsed.value("congestion")) {
    const auto named = quic::congestion_control_named(*congestion);
    if (!named) {
      return ErrorChain::message(fmt::format(
          "unknown congestion control \"{}\"; the choices are cubic, bbr, bbr2", *congestion));
    }
    options.transport.congestion = *named;
  }
  LB_ASSIGN_OR_RETURN(
      options.max_connections,
      number_option(parsed, "max-connections", options.max_connections, 1, std::uint64_t{1} << 20));
  LB_ASSIGN_OR_RETURN(options.max_connections_per_address,
                      number_option(parsed, "max-per-address", options.max_connections_per_address,
                                    1, std::uint64_t{1} << 20));
  if (const auto size = parsed.value("max-datagram")) {
    const std::optional<std::uint64_t> bytes = parse_decimal(*size);
    if (!bytes || *bytes < kMinDatagram || *bytes > quic::kMaxLoopbackDatagram) {
      return ErrorChain::message(
          fmt::format("invalid --max-datagram \"{}\"; it takes a number of bytes from {} to {}",
                      *size, kMinDatagram, quic::kMaxLoopbackDatagram));
    }
    options.transport.max_datagram = *bytes;
  }
  if (parsed.value("server-id")) {
    LB_ASSIGN_OR_RETURN(const std::uint64_t id,
                        number_option(parsed, "server-id", 0, 0, kMaxServerId));
    options.server_id = static_cast<std::uint8_t>(id);
  }
  options.on_refused = [metrics](const crypto::Bytes& client, const tls13::TlsError& refusal) {
    PublicKey shown{};
    std::copy_n(client.begin(), std::min(client.size(), shown.size()), shown.begin());
    log_line(fmt::format("refused client {}: {}", key_hex(shown), refusal.message));
    if (metrics != nullptr) metrics->client_refused();
  };
  return options;
}

// A few malloc arenas for the whole server instead of one a thread (glibc's default is eight a
// core): the connections' threads each do handshakes, whose memory is freed again between the
// long-lived state of the connections that stay, and an arena of each thread's own keeps its
// holes (docs/design.md). The server allocates little once a transfer runs, so the threads
// seldom wait for an arena.
void share_malloc_arenas() { ::mallopt(M_ARENA_MAX, tuning::kMallocArenas); }

Status serve(const CommandOptions& parsed) {
  share_malloc_arenas();
  LB_ASSIGN_OR_RETURN(const ServerKey key, read_server_key(*parsed.value("key")));
  std::optional<MetricsAddress> metrics_address;
  if (const auto address = parsed.value("metrics")) {
    LB_ASSIGN_OR_RETURN(metrics_address, parse_metrics_address(*address));
  }
  std::optional<ServerMetrics> metrics;
  if (metrics_address) metrics.emplace();
  ServerMetrics* const counting = metrics ? &*metrics : nullptr;
  LB_ASSIGN_OR_RETURN(ServeOptions options, serve_options(parsed, key, counting));
  LB_ASSIGN_OR_RETURN(const SessionTimeouts timeouts, session_timeouts(parsed));
  // Clients read back a patched file while it is written when its delta gives the size first.
  vcdiff::EncodeOptions encoding{.announce_target_size = true};
  if (const auto secondary = parsed.value("secondary")) {
    LB_ASSIGN_OR_RETURN(encoding.secondary, parse_secondary(*secondary));
  }
  std::filesystem::path cache_dir;
  if (const auto given = parsed.value("cache-dir")) {
    cache_dir = *given;
  } else {
    LB_ASSIGN_OR_RETURN(cache_dir, default_cache_dir());
  }
  LB_ASSIGN_OR_RETURN(const std::uint64_t encode_mib,
                      number_option(parsed, "encode-memory", EncodeBudget::kDefaultMemory >> 20, 1,
                                    kMaxEncodeMemory, "MiB"));
  LB_ASSIGN_OR_RETURN(const std::uint64_t cache_mib,
                      number_option(parsed, "cache-limit", DeltaCache::kDefaultLimit >> 20, 1,
                                    kMaxCacheLimit, "MiB"));
  std::vector<std::filesystem::path> previous;
  for (const std::string& dir : parsed.values("previous")) previous.emplace_back(dir);

  options.max_connections = raise_open_file_limit(options.max_connections);
  ServiceSettings settings{.release_dir = *parsed.value("release"),
                           .previous = std::move(previous),
                           .cache_dir = std::move(cache_dir),
                           .encoding = encoding,
                           .encode_memory = encode_mib << 20,
                           .cache_limit = cache_mib << 20,
                           .timeouts = timeouts,
                           .metrics = counting,
                           .metrics_address = metrics_address};
  return run_service(std::move(settings), options, key);
}

}  // namespace

int run_serve(CommandArgs args) {
  auto parsed = parse_options(args, kServeOptions);
  if (!parsed) return report_usage(parsed.error(), "serve", kServeArguments);
  if (!parsed->positional().empty()) {
    const auto unexpected = fmt::format("unexpected argument \"{}\"", parsed->positional()[0]);
    return report_usage(ErrorChain::message(unexpected), "serve", kServeArguments);
  }
  const Status served = serve(*parsed);
  if (!served) return report_failure(served.error());
  return 0;
}

}  // namespace lumbrake::server
