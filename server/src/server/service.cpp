#include "server/service.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>

#include <fmt/format.h>

#include "common/asio.h"
#include "common/mutex.h"
#include "common/parallel.h"
#include "common/run_on.h"
#include "server/commands.h"
#include "server/delta_cache.h"
#include "server/options.h"
#include "server/release.h"
#include "server/runner_pool.h"
#include "server/session.h"
#include "server/tuning.h"

namespace lumbrake::server {
namespace {

std::string describe(const Release& release) {
  return fmt::format("release {}: {} files, {} bytes, manifest digest {}",
                     release.directory().string(), release.manifest().entries.size(),
                     release.total_bytes(), release.digest().to_hex());
}

// One run of `serve`: the delta cache, the release being served, the blocking pool, the
// connections' io_context and the threads that run it (runners_) and the listener, owned
// together. run() returns only after io_ has stopped, its threads have been joined and blocking_
// has been joined, so no thread runs our code when the members go.
// They are destroyed in reverse order of declaration, which is what makes that safe:
//   - listener_ first: its socket is io_'s;
//   - io_ next: its destructor destroys the sessions still suspended on it (they run detached),
//     and with them their SessionContext, which points at deltas_, release_ and blocking_, all
//     still alive at that moment;
//   - blocking_ then, with no job left in it; release_ and deltas_ last.
class Service {
 public:
  explicit Service(ServiceSettings settings)
      : settings_(std::move(settings)),
        metrics_(settings_.metrics),
        deltas_(settings_.cache_dir, settings_.encoding, threads_, settings_.encode_memory,
                settings_.cache_limit),
        preparing_(deltas_, metrics_, MeteredDeltas::Use::kPrepare),
        planning_(deltas_, metrics_, MeteredDeltas::Use::kPlan),
        blocking_(threads_) {}

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the release, listens and serves until SIGINT or SIGTERM.
  Status run(const ServeOptions& options, const ServerKey& key) {
    LB_ASSIGN_OR_RETURN(std::shared_ptr<const Release> first, load_release());
    if (metrics_ != nullptr) metrics_->release_served(*first);
    {
      const MutexLock lock(release_mutex_);  // no other thread yet, but the rule holds
      release_ = std::move(first);
    }
    LB_ASSIGN_OR_RETURN(PatchServer listener, PatchServer::listen(io_.get_executor(), options));
    listener_.emplace(std::move(listener));
    std::unique_ptr<MetricsExposer> exposer;
    if (metrics_ != nullptr && settings_.metrics_address) {
      LB_ASSIGN_OR_RETURN(exposer, MetricsExposer::start(*settings_.metrics_address, *metrics_,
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
    context->frame_timeout = settings_.timeouts.frame;
    context->stall_timeout = settings_.timeouts.stall;
    context->idle_timeout = settings_.timeouts.idle;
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
    runners_.run(io_);
    blocking_.join();
    exposer.reset();  // before the listener it reads goes
    return {};
  }

 private:
  // Scans the release and its previous releases, and prepares the deltas from the previous
  // ones, so that a client on a previous release gets its offer without waiting for an encode.
  Result<std::shared_ptr<const Release>> load_release() {
    LB_ASSIGN_OR_RETURN(auto release,
                        Release::load(settings_.release_dir, settings_.previous, log_line));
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

  // Every tuning::kGiveBackPeriod after sessions have ended, the memory they freed goes back to
  // the system (malloc_trim, on the blocking pool): what thousands of connections held stays
  // with the allocator otherwise, free but counted in the server's resident memory.
  asio::awaitable<void> give_back_memory() {
    asio::steady_timer timer(io_);
    std::size_t given_back_at = 0;
    for (;;) {
      timer.expires_after(tuning::kGiveBackPeriod);
      auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return;
      const std::size_t ended = sessions_ended_.load();
      if (ended == given_back_at) continue;
      given_back_at = ended;
      auto trimming = [] { return ::malloc_trim(0); };
      co_await run_on(blocking_.get_executor(), std::move(trimming));
    }
  }

  // One client's session, on its connection's strand; io_ gets a thread for it while it runs
  // (RunnerPool), so that clients are served in parallel.
  asio::awaitable<void> serve_session(PatchSession session,
                                      std::shared_ptr<const SessionContext> context) {
    runners_.session_started();
    struct Leaving {
      RunnerPool& runners;
      std::atomic<std::size_t>& ended;
      ~Leaving() {
        runners.session_ended();
        ++ended;
      }
    } leaving{runners_, sessions_ended_};
    co_await serve_patches(std::move(session), std::move(context));
  }

  // What a session that plans now serves; sessions read it from their own threads.
  std::shared_ptr<const Release> current_release() {
    const MutexLock lock(release_mutex_);
    return release_;
  }

  const std::size_t threads_ = core_count();
  const ServiceSettings settings_;
  ServerMetrics* const metrics_;
  DeltaCache deltas_;
  MeteredDeltas preparing_;  // deltas_ as release loads use it
  MeteredDeltas planning_;   // and as sessions' plans do
  Mutex release_mutex_;
  std::shared_ptr<const Release> release_ LB_GUARDED_BY(release_mutex_);
  asio::thread_pool blocking_;
  // Before io_: destroying io_ destroys the sessions still suspended in it, which count
  // themselves out of runners_ (the sessions at work) and into sessions_ended_ as they go.
  RunnerPool runners_{threads_};                // io_'s threads, and the sessions at work
  std::atomic<std::size_t> sessions_ended_{0};  // sessions that have ended
  asio::io_context io_{static_cast<int>(threads_)};
  std::optional<PatchServer> listener_;
};

}  // namespace

Status run_service(ServiceSettings settings, const ServeOptions& options, const ServerKey& key) {
  Service service(std::move(settings));
  return service.run(options, key);
}

}  // namespace lumbrake::server
