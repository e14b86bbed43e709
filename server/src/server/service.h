// The runtime of `serve`: the delta cache, the release being served and its reload on SIGHUP,
// the blocking pool, the connections' io_context and the threads that run it, the listener, the
// count of sessions at work and the metrics' exposer, owned together for one run.
//
// Thread safety: run_service() is called once, from the thread that started the server; what it
// starts is joined before it returns (docs/threading.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/result.h"
#include "server/keys.h"
#include "server/metrics.h"
#include "server/serve.h"
#include "vcdiff/encoder.h"

namespace lumbrake::server {

// The limits of every session (SessionContext): how long a client may take.
struct SessionTimeouts {
  std::chrono::milliseconds frame;
  std::chrono::milliseconds stall;
  std::chrono::milliseconds idle;
};

struct ServiceSettings {
  std::filesystem::path release_dir;
  std::vector<std::filesystem::path> previous;  // the releases whose deltas are prepared
  std::filesystem::path cache_dir;              // where the delta cache keeps its files
  vcdiff::EncodeOptions encoding;
  std::uint64_t encode_memory = 0;  // bytes the encodes may take at once (EncodeBudget)
  std::uint64_t cache_limit = 0;    // bytes the delta cache may hold (DeltaCache)
  SessionTimeouts timeouts;
  // With `metrics` (null: none) the service counts what it does, and serves the figures at
  // `metrics_address`.
  ServerMetrics* metrics = nullptr;
  std::optional<MetricsAddress> metrics_address;
};

// Loads the release, listens with `options` under `key` and serves until SIGINT or SIGTERM.
Status run_service(ServiceSettings settings, const ServeOptions& options, const ServerKey& key);

}  // namespace lumbrake::server
