// serve: publishes a release directory to clients over QUIC.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include "common/asio.h"
#include "common/mutex.h"
#include "common/parallel.h"
#include "common/run_on.h"
#include "common/user_cache_dir.h"
#include "crypto/suites.h"
#include "protocol/protocol.h"
#include "quic/datagram_size.h"
#include "server/commands.h"
#include "server/delta_cache.h"
#include "server/keys.h"
#include "server/metrics.h"
#include "server/options.h"
#include "server/release.h"
#include "server/serve.h"
#include "server/session.h"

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

// The limits of every session (SessionContext): how long a client may take.
struct SessionTimeouts {
  std::chrono::milliseconds frame;
  std::chrono::milliseconds stall;
  std::chrono::milliseconds idle;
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

std::string describe(const Release& release) {
  return fmt::format("release {}: {} files, {} bytes, manifest digest {}",
                     release.directory().string(), release.manifest().entries.size(),
                     release.total_bytes(), release.digest().to_hex());
}

// One run of `serve`: the delta cache, the release being served, the blocking pool, the
// connections' io_context (with its threads) and the listener, owned together. run()
// returns only after io_ has stopped, its threads have ended and blocking_ has been joined, so no
// thread runs our code when the members go.
// They are destroyed in reverse order of declaration, which is what makes that safe:
//   - listener_ first: its socket is io_'s;
//   - io_ next: its destructor destroys the sessions still suspended on it (they run detached),
//     and with them their SessionContext, which points at deltas_, release_ and blocking_, all
//     still alive at that moment;
//   - blocking_ then, with no job left in it; release_ and deltas_ last.
class Service {
 public:
  // With `metrics` (null: none) the service counts what it does, and serves the figures at
  // `metrics_address`.
  Service(std::filesystem::path release_dir, std::vector<std::filesystem::path> previous,
          const std::filesystem::path& cache_dir, const vcdiff::EncodeOptions& encoding,
          std::uint64_t encode_memory, std::uint64_t cache_limit, ServerMetrics* metrics,
          std::optional<MetricsAddress> metrics_address)
      : release_dir_(std::move(release_dir)),
        previous_(std::move(previous)),
        metrics_(metrics),
        metrics_address_(metrics_address),
        deltas_(cache_dir, encoding, threads_, encode_memory, cache_limit),
        preparing_(deltas_, metrics_, MeteredDeltas::Use::kPrepare),
        planning_(deltas_, metrics_, MeteredDeltas::Use::kPlan),
        blocking_(threads_) {}

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the release, listens and serves until SIGINT or SIGTERM.
  Status run(const ServeOptions& options, const ServerKey& key, const SessionTimeouts& timeouts) {
    ServeOptions serving = options;
    serving.max_connections = raise_open_file_limit(options.max_connections);
    LB_ASSIGN_OR_RETURN(std::shared_ptr<const Release> first, load_release());
    if (metrics_ != nullptr) metrics_->release_served(*first);
    {
      const MutexLock lock(release_mutex_);  // no other thread yet, but the rule holds
      release_ = std::move(first);
    }
    LB_ASSIGN_OR_RETURN(PatchServer listener, PatchServer::listen(io_.get_executor(), serving));
    listener_.emplace(std::move(listener));
    std::unique_ptr<MetricsExposer> exposer;
    if (metrics_ != nullptr && metrics_address_) {
      LB_ASSIGN_OR_RETURN(exposer, MetricsExposer::start(*metrics_address_, *metrics_,
                                                         [this] { return listener_->counters(); }));
      log_line(fmt::format("metrics on http://{}/metrics", exposer->local_endpoint().to_string()));
    }
    std::string server_id;
    if (options.server_id) server_id = fmt::format(" and server id {}", *options.server_id);
    log_line(fmt::format("listening on {} with server key {}{}",
                         format_listen_address(listener_->local_endpoint()),
                         key_hex(key.public_key), server_id));

    auto context = std::make_shared<SessionContext>();
    context->release = [this] { return current_release(); };
    context->deltas = &planning_;
    context->encoder = &deltas_;
    context->metrics = metrics_;
    context->blocking = blocking_.get_executor();
    context->log = log_line;
    context->frame_timeout = timeouts.frame;
    context->stall_timeout = timeouts.stall;
    context->idle_timeout = timeouts.idle;
    const std::shared_ptr<const SessionContext> shared_context = std::move(context);

    asio::co_spawn(io_, reload_on_hangup(), asio::detached);
    asio::co_spawn(io_, give_back_memory(), asio::detached);
    asio::signal_set stop(io_, SIGINT, SIGTERM);
    stop.async_wait([this](const std::error_code& error, int) {
      if (!error) log_line("stopping");
      io_.stop();
    });
    asio::co_spawn(io_, listener_->run([this, shared_context](PatchSession session) {
      return serve_session(std::move(session), shared_context);
    }),
                   asio::detached);
    io_.run();
    // A handler still running on another thread may come to add_runner meanwhile: it starts none
    // once the runners are taken, and nothing waits for the lock while they are joined.
    std::vector<std::thread> runners;
    {
      const MutexLock lock(runners_mutex_);
      stopped_ = true;
      runners.swap(runners_);
    }
    for (std::thread& runner : runners) runner.join();
    blocking_.join();
    exposer.reset();  // before the listener it reads goes
    return {};
  }

 private:
  // Scans the release and its previous releases, and prepares the deltas from the previous
  // ones, so that a client on a previous release gets its offer without waiting for an encode.
  Result<std::shared_ptr<const Release>> load_release() {
    LB_ASSIGN_OR_RETURN(auto release, Release::load(release_dir_, previous_, log_line));
    log_line(describe(*release));
    const auto start = std::chrono::steady_clock::now();
    const PreparedDeltas prepared = prepare_deltas(*release, preparing_, threads_);
    if (metrics_ != nullptr) metrics_->deltas_prepared(prepared.ready.size());
    for (const ErrorChain& failure : prepared.failures) {
      log_line("no delta, its clients get the whole file: " + failure.to_string());
    }
    // What a new release's clients ask for is kept when the cache makes room; what only the
    // release before it used goes first.
    deltas_.keep(prepared.ready);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    log_line(fmt::format("deltas from the previous releases: {} ready in {:.1f} s",
                         prepared.ready.size(), took.count()));
    return release;
  }

  // Reloads the release on every SIGHUP; connections carry on with the release they planned
  // with, and new ones get the old release until the new one is ready.
  asio::awaitable<void> reload_on_hangup() {
    asio::signal_set hangup(io_, SIGHUP);
    for (;;) {
      auto [error, signal] =
          co_await hangup.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return;
      log_line("SIGHUP: rescanning the release");
      auto loading = [this] { return load_release(); };
      auto loaded = co_await run_on(blocking_.get_executor(), std::move(loading));
      if (metrics_ != nullptr) metrics_->release_reloaded(loaded.has_value());
      if (!loaded) {
        log_line("keeping the old release: " + loaded.error().to_string());
        continue;
      }
      if (metrics_ != nullptr) metrics_->release_served(**loaded);
      {
        const MutexLock lock(release_mutex_);
        release_ = std::move(loaded).value();
      }
      log_line("serving the new release");
    }
  }

  // Every kGiveBackPeriod after sessions have ended, the memory they freed goes back to the
  // system (malloc_trim, on the blocking pool): what thousands of connections held stays with
  // the allocator otherwise, free but counted in the server's resident memory.
  static constexpr std::chrono::seconds kGiveBackPeriod{10};
  asio::awaitable<void> give_back_memory() {
    asio::steady_timer timer(io_);
    std::size_t given_back_at = 0;
    for (;;) {
      timer.expires_after(kGiveBackPeriod);
      auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return;
      const std::size_t ended = sessions_ended_.load();
      if (ended == given_back_at) continue;
      given_back_at = ended;
      auto trimming = [] { return ::malloc_trim(0); };
      co_await run_on(blocking_.get_executor(), std::move(trimming));
    }
  }

  // One client's session. Each connection runs on a strand of its own, and io_ gets a thread for
  // each session at work at once, up to one a core, so that clients are served in parallel. It
  // gets no more than that: a waiting thread of io_ is woken for nearly every handler posted, so
  // threads beyond the connections at work cost wake-ups and do nothing (eight clients on a
  // machine of 15 cores took 0.9-1.0 s with 8 threads, 1.2 s with 15; one client 0.6 s with one
  // thread, 0.75 s with 15). Threads once started stay until the server stops.
  asio::awaitable<void> serve_session(PatchSession session,
                                      std::shared_ptr<const SessionContext> context) {
    add_runner(++sessions_);
    struct Leaving {
      std::atomic<std::size_t>& sessions;
      std::atomic<std::size_t>& ended;
      ~Leaving() {
        --sessions;
        ++ended;
      }
    } leaving{sessions_, sessions_ended_};
    co_await serve_patches(std::move(session), std::move(context));
  }

  // Starts another thread on io_ while fewer run it (the one in run() included) than `sessions`
  // and the cores; should the system refuse one, those started so far do the work.
  void add_runner(std::size_t sessions) {
    const MutexLock lock(runners_mutex_);
    if (stopped_ || runners_.size() + 1 >= std::min(sessions, threads_)) return;
    try {
      runners_.emplace_back([this] { io_.run(); });
    } catch (const std::system_error&) {
    }
  }

  // What a session that plans now serves; sessions read it from their own threads.
  std::shared_ptr<const Release> current_release() {
    const MutexLock lock(release_mutex_);
    return release_;
  }

  const std::size_t threads_ = core_count();
  const std::filesystem::path release_dir_;
  const std::vector<std::filesystem::path> previous_;
  ServerMetrics* const metrics_;
  const std::optional<MetricsAddress> metrics_address_;
  DeltaCache deltas_;
  MeteredDeltas preparing_;  // deltas_ as release loads use it
  MeteredDeltas planning_;   // and as sessions' plans do
  Mutex release_mutex_;
  std::shared_ptr<const Release> release_ LB_GUARDED_BY(release_mutex_);
  asio::thread_pool blocking_;
  // Before io_: destroying io_ destroys the sessions still suspended in it, which count
  // themselves out of sessions_ as they go.
  std::atomic<std::size_t> sessions_{0};        // sessions running now
  std::atomic<std::size_t> sessions_ended_{0};  // sessions that have ended
  asio::io_context io_{static_cast<int>(threads_)};
  Mutex runners_mutex_;
  // The threads of io_ besides run()'s own.
  std::vector<std::thread> runners_ LB_GUARDED_BY(runners_mutex_);
  bool stopped_ LB_GUARDED_BY(runners_mutex_) = false;  // io_ has stopped: no more runners
  std::optional<PatchServer> listener_;
};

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

// Two malloc arenas for the whole server instead of one a thread (glibc's default is eight a
// core): the connections' threads each do handshakes, whose memory is freed again between the
// long-lived state of the connections that stay, and each arena of its own kept its holes (4,096
// connections idle at the offer: 502 MiB with an arena a thread, 403 MiB with two). The server
// allocates little once a transfer runs, so the threads seldom wait for an arena.
void share_malloc_arenas() { ::mallopt(M_ARENA_MAX, 2); }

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

  Service service(*parsed.value("release"), std::move(previous), cache_dir, encoding,
                  encode_mib << 20, cache_mib << 20, counting, metrics_address);
  return service.run(options, key, timeouts);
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
