// Connection: one QUIC version 1 connection (RFC 9000) on ngtcp2 0.12, secured by our TLS 1.3
// engine (RFC 9001), as a shared handle; ConnectionCore: the state behind it.
//
// The handle opens and accepts bidirectional streams, closes the connection with an
// application error code and reason, and reports how the connection ended. Copies share one
// connection; when the last copy is dropped an open connection is closed with application
// error code 0 and no reason. Endpoint (endpoint.h) makes connections.
//
// ConnectionCore owns the ngtcp2_conn and the TLS engine, supplies every ngtcp2 callback (the
// trampolines in connection_callbacks.cpp forward to its members), runs the packet write loop
// and the expiry timer, and on a server endpoint keeps the closing and draining periods
// (RFC 9000 section 10.2) before it leaves its endpoint. Its members are defined by job:
// connection.cpp (creation and connection IDs), connection_handshake.cpp, connection_streams.cpp
// and connection_write.cpp.
//
// Thread safety: Connection handles may be used from any thread; their operations run on the
// connection's strand (a client's is its endpoint's; a server's is its own). ConnectionCore is
// confined to that strand: every member is called there, but state() and idle_since(), which
// the endpoint reads from its own strand (to count the handshakes in progress, to find the
// connection idle longest), and set_idle() and give_credit(), which any thread may call
// (give_credit's work runs on the strand). A stream's reader takes what arrived from the
// stream's receive side itself (stream_state.h).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/run_on.h"
#include "quic/notifier.h"
#include "quic/path_mtu.h"
#include "quic/quic_error.h"
#include "quic/stream.h"
#include "tls13/engine.h"

namespace lumbrake::quic {

class EndpointCore;

// ngtcp2's congestion controllers.
enum class CongestionControl { kCubic, kBbr, kBbr2 };

// "cubic", "bbr" or "bbr2"; nothing for another name.
std::optional<CongestionControl> congestion_control_named(std::string_view name);
std::string_view name_of(CongestionControl congestion);

// Transport settings of one connection, where ngtcp2's defaults leave a limit unset or too
// small for bulk transfer. The defaults are what the program uses.
struct TransportSettings {
  // max_idle_timeout: a connection that hears nothing from its peer for this long ends.
  std::chrono::milliseconds idle_timeout{30'000};
  // A handshake that has not completed after this long ends; unset means the idle timeout, so
  // an unanswered connection attempt ends after the idle timeout like any silent connection.
  std::optional<std::chrono::milliseconds> handshake_timeout;
  // Receive windows offered at the start (initial_max_data, initial_max_stream_data_*).
  std::uint64_t initial_max_data = 16 * 1024 * 1024;
  std::uint64_t initial_max_stream_data = 8 * 1024 * 1024;
  // Ceilings of ngtcp2's window auto-tuning (settings.max_window / max_stream_window).
  std::uint64_t max_window = 32 * 1024 * 1024;
  std::uint64_t max_stream_window = 16 * 1024 * 1024;
  // Streams the peer may open (initial_max_streams_bidi / _uni). Our protocol uses one
  // client-opened bidirectional stream; HTTP/3 peers insist on 3 unidirectional ones.
  std::uint64_t max_incoming_bidi_streams = 16;
  std::uint64_t max_incoming_uni_streams = 0;
  // The congestion controller. BBR keeps a long, lossy path full where a loss-based controller
  // backs off at every random loss, and it paces its packets; its second version also heeds
  // losses at a full queue, so it overfills a bottleneck's queue less.
  CongestionControl congestion = CongestionControl::kBbr2;
  // The largest UDP payload sent, at least 1,200. Unset: what the path allows. On loopback a
  // server sends datagrams of the interface's MTU from the start (a client there offers to take
  // them, and its own keep to ngtcp2's, up to 1,452 bytes). Elsewhere, and on loopback given
  // this limit, both sides start at 1,200 bytes and find what the path carries, up to the
  // interface's MTU and this limit, by path MTU discovery (a relay on loopback that models a
  // network path needs the limit).
  std::optional<std::size_t> max_datagram;
  // ngtcp2's debug log on standard error.
  bool log_to_stderr = false;
};

// What the handshake settled, fixed once it completes.
struct HandshakeInfo {
  std::string alpn;
  const crypto::CipherSuite* suite = nullptr;
  std::vector<Bytes> peer_certificates;  // DER, end-entity first; empty if none was sent
  // The handshake followed a Retry: a client received one and came back with its token, or a
  // server accepted the client's Retry token (RFC 9000 section 8.1.2).
  bool after_retry = false;
};

class Connection {
 public:
  Connection(std::shared_ptr<EndpointCore> endpoint, std::shared_ptr<ConnectionCore> core);

  // Opens a new bidirectional stream, waiting while the peer's stream limit is reached. The
  // peer learns of the stream when data (or the end) is first sent on it.
  asio::awaitable<Result<BidiStream>> open_bi();
  // Waits for the peer to open a bidirectional stream.
  asio::awaitable<Result<BidiStream>> accept_bi();

  // Closes the connection with an application CONNECTION_CLOSE (type 0x1d) carrying `code`
  // and `reason`; pending stream data is dropped. Does nothing if it has already ended.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended and returns why (for a clean close: kind Closed with
  // the CONNECTION_CLOSE that ended it).
  asio::awaitable<QuicError> closed();

  // Marks the connection idle (its application only waits for the peer, which may keep it open
  // with pings) or busy. A server endpoint whose every connection is held closes the one idle
  // longest to make room for a new client (ServerOptions::max_connections); a connection is
  // idle from its start.
  void set_idle(bool idle);

  // Starts a key update (RFC 9001 section 6): the next packets use keys derived with
  // "quic ku". Fails while the previous update is unconfirmed.
  asio::awaitable<Result<void>> update_keys();

  const HandshakeInfo& handshake() const;
  const asio::ip::udp::endpoint& remote_endpoint() const;
  // The connection's strand: a task that uses the connection there awaits its operations in
  // place.
  asio::any_io_executor executor() const;

 private:
  struct Owner;  // closes the connection when the last handle goes
  std::shared_ptr<Owner> owner_;
};

// The state of one connection (internal to quic/).
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  enum class State : std::uint8_t { Handshaking, Established, Closing, Draining, Closed };

  // A client connection to `remote`; sends nothing until flush().
  // The endpoint outlives the connection until the connection has left it (is_closed()).
  static Result<std::shared_ptr<ConnectionCore>> create_client(
      EndpointCore& endpoint, const asio::ip::udp::endpoint& remote, tls13::EngineConfig tls,
      const TransportSettings& transport);
  // A server connection for the client Initial packet whose header is `initial`. With
  // `original_dcid` that Initial brought back a valid Retry token, sealed with the Destination
  // Connection ID of the client's first Initial.
  static Result<std::shared_ptr<ConnectionCore>> create_server(
      EndpointCore& endpoint, const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd& initial,
      const std::optional<ngtcp2_cid>& original_dcid, tls13::EngineConfig tls,
      const TransportSettings& transport);

  struct Key {};  // only create_* make cores
  ConnectionCore(Key, EndpointCore& endpoint, const asio::ip::udp::endpoint& remote,
                 const TransportSettings& transport);
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;
  ~ConnectionCore();

  // --- Endpoint side (strand) ---
  void on_datagram(ByteView datagram, const asio::ip::udp::endpoint& from);
  // Writes what can be sent now and re-arms the expiry timer.
  void flush();
  void on_writable();
  State state() const { return state_; }
  bool is_closed() const { return state_ == State::Closed; }
  // Connection::set_idle, from any thread; since when it has been idle (ngtcp2 time), nothing
  // while busy.
  void set_idle(bool idle);
  std::optional<std::int64_t> idle_since() const;

  // --- Application side (strand); the handles reach these through run() ---
  asio::awaitable<Result<void>> wait_handshake();
  asio::awaitable<Result<BidiStream>> open_bi();
  asio::awaitable<Result<BidiStream>> accept_bi();
  void close(std::uint64_t code, std::string reason);
  asio::awaitable<QuicError> wait_closed();
  asio::awaitable<Result<void>> update_keys();
  asio::awaitable<Result<std::size_t>> stream_write(std::shared_ptr<StreamState> stream,
                                                    ByteView data);
  asio::awaitable<Result<void>> stream_wait_acknowledged(std::shared_ptr<StreamState> stream);
  asio::awaitable<Result<void>> stream_finish(std::shared_ptr<StreamState> stream);
  asio::awaitable<Result<void>> stream_reset(std::shared_ptr<StreamState> stream,
                                             std::uint64_t code);
  // Gives `bytes` the application has read from `stream` back to the peer as credit; from any
  // thread (it runs on the strand).
  void give_credit(std::shared_ptr<StreamState> stream, std::size_t bytes);

  // Runs `operation` on this connection's strand and returns its result on the caller's
  // executor.
  template <typename T>
  asio::awaitable<T> run(asio::awaitable<T> operation) {
    return run_on(strand_, std::move(operation));
  }

  const HandshakeInfo& handshake_info() const { return handshake_info_; }
  const asio::ip::udp::endpoint& remote() const { return remote_; }
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // --- ngtcp2 callbacks, reached through the trampolines ---
  // A callback failure: the ngtcp2 error to return and, when known, what it means.
  struct CallbackError {
    int liberr = NGTCP2_ERR_CALLBACK_FAILURE;
    std::optional<QuicError> error;
  };
  using CallbackResult = tls13::Result<void, CallbackError>;

  CallbackResult on_client_initial();
  CallbackResult on_recv_client_initial(const ngtcp2_cid& dcid);
  CallbackResult on_recv_retry(const ngtcp2_pkt_hd& header);
  CallbackResult on_version_negotiation(std::uint32_t version, const ngtcp2_cid& client_dcid);
  CallbackResult on_recv_crypto_data(ngtcp2_crypto_level level, ByteView data);
  CallbackResult on_handshake_completed();
  CallbackResult on_handshake_confirmed();
  CallbackResult on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id, ByteView data);
  CallbackResult on_acked_stream_data(std::int64_t stream_id, std::uint64_t offset,
                                      std::uint64_t length);
  CallbackResult on_stream_open(std::int64_t stream_id);
  CallbackResult on_stream_close(std::uint32_t flags, std::int64_t stream_id,
                                 std::uint64_t app_error_code);
  CallbackResult on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code);
  CallbackResult on_streams_credit();
  CallbackResult on_new_connection_id(ngtcp2_cid& cid, std::uint8_t* token, std::size_t cid_len);
  CallbackResult on_remove_connection_id(const ngtcp2_cid& cid);
  CallbackResult on_update_key(std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                               ngtcp2_crypto_aead_ctx& rx_ctx, std::uint8_t* rx_iv,
                               ngtcp2_crypto_aead_ctx& tx_ctx, std::uint8_t* tx_iv,
                               ByteView current_rx, ByteView current_tx);
  CallbackResult on_path_challenge_data(std::uint8_t* data);
  CallbackResult on_datagram_acked(std::uint64_t id);
  CallbackResult on_datagram_lost(std::uint64_t id);
  // Records a callback failure so that the error the connection ends with can name it.
  int record_callback_failure(CallbackError failure);
  const crypto::Provider& provider() const { return provider_; }

 private:
  ngtcp2_settings make_settings(tls13::Role role);
  ngtcp2_transport_params make_transport_params() const;
  Result<void> start_engine(tls13::Role role, tls13::EngineConfig tls);
  void add_own_cid(const ngtcp2_cid& cid);
  CallbackResult tls_failure(const tls13::TlsError& error);
  CallbackResult install_initial_keys(const ngtcp2_cid& client_dcid, bool vneg,
                                      std::uint32_t version);
  CallbackResult pump_engine();
  CallbackResult install_secret(const tls13::TrafficSecret& secret);
  CallbackResult fill_random(std::span<std::uint8_t> out);
  std::shared_ptr<StreamState> find_stream(std::int64_t stream_id);
  std::shared_ptr<StreamState> add_stream(std::int64_t stream_id);
  BidiStream make_bidi(std::shared_ptr<StreamState> stream);

  void write_loop();
  // The size of our datagrams now.
  std::size_t datagram_size() const;
  // The bytes one pass of write_loop() may send together.
  std::size_t burst_size() const;
  // The first stream with something to send in this pass, if any.
  StreamState* next_ready_stream();
  // Sends a path MTU probe when one is due and a stream has data to fill it; false if the
  // socket would block.
  bool write_probe(ngtcp2_tstamp ts);
  // After a timeout: packets of the size in use that go unacknowledged through successive
  // probe timeouts have fallen into a black hole (a path whose MTU shrank).
  void check_black_hole();
  // Sends datagrams of `segment` bytes (EndpointCore::send); if the socket would block they
  // are kept and sent again once it is writable.
  bool send_datagrams(const std::uint8_t* data, std::size_t length,
                      const asio::ip::udp::endpoint& to, std::size_t segment);
  void arm_timer();
  asio::awaitable<void> timer_loop(std::shared_ptr<ConnectionCore> self);
  void on_timer();
  void schedule_flush();

  // Ending: a library error code turned into the right close; the closing period after our
  // CONNECTION_CLOSE; the draining period after the peer's; the final removal.
  void handle_error(int liberr);
  void start_closing(const ngtcp2_connection_close_error& ccerr, QuicError error);
  void start_draining();
  void terminate(QuicError error);
  void set_error(QuicError error);
  ngtcp2_tstamp closing_period_end() const;
  bool waits_out_closing_period() const;

  EndpointCore* endpoint_;  // valid until the connection has left it (State::Closed)
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint remote_;
  TransportSettings transport_;
  // On loopback, the datagram size we take, and as a server the one we send throughout.
  std::optional<std::size_t> loopback_datagram_;
  // Elsewhere, the search for the path's MTU, which sizes our datagrams, and its last probe:
  // the id of the DATAGRAM frame that marks it, whose acknowledgement or loss ngtcp2 reports.
  std::optional<PathMtuSearch> path_mtu_;
  struct Probe {
    std::uint64_t id = 0;
    std::size_t size = 0;
  };
  std::optional<Probe> probe_;
  std::uint64_t probes_sent_ = 0;
  crypto::Provider provider_;  // randomness for ngtcp2 and connection IDs
  ngtcp2_conn* conn_ = nullptr;
  std::optional<tls13::Engine> engine_;
  bool peer_parameters_set_ = false;
  bool told_handshake_complete_ = false;
  std::optional<CallbackError> callback_failure_;

  // Changed only on the strand; an atomic because the endpoint reads it from its own (state()).
  std::atomic<State> state_{State::Handshaking};
  static constexpr std::int64_t kBusy = -1;
  // Set from any thread (set_idle), read on the endpoint's strand; kBusy while busy.
  std::atomic<std::int64_t> idle_since_;
  std::optional<QuicError> error_;  // why the connection ended (set once)
  HandshakeInfo handshake_info_;
  Notifier changed_;  // handshake done, stream credit, incoming stream, end

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_;

  asio::steady_timer timer_;
  bool flush_posted_ = false;
  Bytes blocked_packet_;  // datagrams the socket refused (would block)
  asio::ip::udp::endpoint blocked_to_;
  std::size_t blocked_segment_ = 0;
  Bytes close_packet_;  // our CONNECTION_CLOSE, repeated in the closing period
  ngtcp2_tstamp period_end_ = UINT64_MAX;
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;  // when timer_ fires
  std::vector<std::string> own_cids_;        // routes registered with the endpoint
};

}  // namespace lumbrake::quic
