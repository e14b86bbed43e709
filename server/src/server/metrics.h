// What lumbrake-server counts while it serves, and the page Prometheus scrapes it from
// (serve --metrics ADDR:PORT): http://ADDR:PORT/metrics in Prometheus's text exposition format,
// served by prometheus-cpp's exposer on threads of its own.
//
//   lumbrake_sessions_started_total                 patch streams opened, and clients refused
//   lumbrake_sessions_ended_total{outcome,reason}   done/done; failed/protocol, server_error,
//                                                   out_of_memory, disconnected; timed_out/idle,
//                                                   frame, stall; refused/allow_list
//   lumbrake_sessions_open                          sessions running now
//   lumbrake_sent_bytes_total{kind}                 bytes written on patch streams: the frames
//                                                   of whole files (file), of deltas (delta), and
//                                                   every other message (other)
//   lumbrake_operations_total{kind}                 add, remove, patch_full, patch_delta sent
//   lumbrake_deltas_prepared_total                  deltas ready when a release was loaded
//   lumbrake_deltas_from_cache_total                deltas plans found stored
//   lumbrake_deltas_encoded_on_demand_total         deltas plans had to encode
//   lumbrake_delta_encode_seconds_total             time spent encoding, at load and on demand
//   lumbrake_release_info{manifest_digest}          1 for the release being served
//   lumbrake_release_files, lumbrake_release_bytes  its files and their bytes together
//   lumbrake_release_reloads_total{result}          SIGHUP reloads: success, failure
//   lumbrake_quic_connections_open                  QUIC connections held now
//   lumbrake_quic_handshakes_started_total, lumbrake_quic_handshakes_completed_total,
//   lumbrake_quic_retries_sent_total, lumbrake_quic_retry_tokens_refused_total,
//   lumbrake_quic_initials_refused_total, lumbrake_quic_connections_made_room_total,
//   lumbrake_quic_datagrams_dropped_total{reason}   malformed, unknown_connection, full
//   process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
//   process_open_fds, process_max_fds, process_start_time_seconds
// No label carries anything a client sent or holds (keys, addresses, paths).
//
// Thread safety: every ServerMetrics member may be called from any thread at once; the exposer
// reads the figures on its own threads while they change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/result.h"
#include "quic/endpoint.h"
#include "server/planner.h"
#include "server/release.h"

namespace lumbrake::server {

// How a session ended; each is one (outcome, reason) pair of lumbrake_sessions_ended_total.
enum class SessionEnd : std::uint8_t {
  kDone,          // it sent Done: the client has the release
  kProtocol,      // the client broke the protocol
  kServerError,   // the server could not go on (a file it could not read, ...)
  kOutOfMemory,   // an allocation failed
  kDisconnected,  // the client left, or its connection ended, before Done
  kIdle,          // the client sent nothing for the idle timeout
  kFrame,         // a frame was not whole in time
  kStall,         // the client took nothing of what was sent for the stall timeout
  kRefused,       // the client's key is not on the allow-list
};

// What the bytes written on a patch stream carry.
enum class SentKind : std::uint8_t { kFile, kDelta, kOther };

class ServerMetrics {
 public:
  ServerMetrics();
  ~ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  void session_started();
  void session_ended(SessionEnd end);
  // A client refused by the allow-list: a session started and ended at once.
  void client_refused();
  void sent(SentKind kind, std::uint64_t bytes);
  void operation_sent(PlannedOperation::Kind kind);
  void deltas_prepared(std::size_t ready);
  // A delta a plan asked for: found stored, or encoded for it (delta.encode_seconds).
  void delta_planned(const StoredDelta& delta);
  // Time spent encoding a delta, whoever asked for it.
  void delta_encoded(double seconds);
  // `release` is served from now on.
  void release_served(const Release& release);
  void release_reloaded(bool succeeded);

 private:
  friend class MetricsExposer;
  struct Families;
  std::unique_ptr<Families> families_;
};

// A DeltaSource that counts what it hands out: the encodes (time spent) for every use, and for
// plans whether each delta was found stored or encoded. Without metrics it only passes on.
class MeteredDeltas final : public DeltaSource {
 public:
  enum class Use : std::uint8_t { kPrepare, kPlan };
  MeteredDeltas(DeltaSource& deltas, ServerMetrics* metrics, Use use)
      : deltas_(deltas), metrics_(metrics), use_(use) {}

  std::optional<StoredDelta> stored(const Digest& old_digest, const Digest& new_digest) override;

  Result<StoredDelta> delta(const std::filesystem::path& old_file, const Digest& old_digest,
                            const std::filesystem::path& new_file,
                            const Digest& new_digest) override;

 private:
  DeltaSource& deltas_;
  ServerMetrics* metrics_;
  Use use_;
};

// Where the metrics page is served: an IPv4 address (the exposer's web server takes no other)
// and a TCP port.
struct MetricsAddress {
  asio::ip::address_v4 address;
  std::uint16_t port = 0;
  std::string to_string() const;  // "127.0.0.1:9464"
};

// "ADDRESS:PORT", e.g. "127.0.0.1:9464" or "0.0.0.0:9464"; port 0 picks a free one.
Result<MetricsAddress> parse_metrics_address(std::string_view text);

// Serves http://ADDRESS:PORT/metrics until it goes.
class MetricsExposer {
 public:
  // Starts serving what `metrics` counts (which must outlive the exposer), the counters of the
  // QUIC endpoint as `endpoint` gives them at each scrape, and the process's own figures. Fails
  // when the address cannot be bound.
  static Result<std::unique_ptr<MetricsExposer>> start(
      const MetricsAddress& address, const ServerMetrics& metrics,
      std::function<quic::EndpointCounters()> endpoint);
  ~MetricsExposer();
  MetricsExposer(const MetricsExposer&) = delete;
  MetricsExposer& operator=(const MetricsExposer&) = delete;

  // Where it listens (the port picked when 0 was asked for).
  MetricsAddress local_endpoint() const { return local_; }

 private:
  struct Parts;
  MetricsExposer(std::unique_ptr<Parts> parts, MetricsAddress local);
  std::unique_ptr<Parts> parts_;
  MetricsAddress local_;
};

}  // namespace lumbrake::server
