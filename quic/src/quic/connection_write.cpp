// Packets in and out, the expiry timer, and the end of a connection: datagrams read into
// ngtcp2, the write loop that batches ngtcp2's packets (with stream data) into datagrams for the
// endpoint's socket, the timer that drives ngtcp2's retransmissions and timeouts, and the
// closing and draining periods up to the connection's removal from its endpoint.
#include "quic/connection_internal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/asio.h"
#include "quic/datagram_size.h"
#include "quic/endpoint.h"
#include "quic/stream_state.h"

namespace lumbrake::quic {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Stream vectors handed to ngtcp2 per packet.
constexpr std::size_t kMaxVecs = 16;
// A probe's DATAGRAM frame: its type, its length and one byte.
constexpr std::uint64_t kProbeFrameBytes = 3;
// Probe timeouts in a row after which the datagram size in use counts as a black hole.
constexpr std::size_t kBlackHolePtos = 2;

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ts))));
}

// The buffer a write builds its datagrams in: the thread's, not the connection's, since a write
// runs start to end on one thread, and the connections that idle (most of a busy server's) then
// hold no buffer of 64 KiB each. Large enough for the largest batch and the largest probe.
Bytes& write_buffer() {
  thread_local Bytes buffer(kMaxLoopbackDatagram);
  return buffer;
}

udp::endpoint to_endpoint(const ngtcp2_addr& addr) {
  udp::endpoint endpoint;
  const auto length = std::min<std::size_t>(addr.addrlen, endpoint.capacity());
  std::memcpy(endpoint.data(), addr.addr, length);
  endpoint.resize(length);
  return endpoint;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Packets in and out

void ConnectionCore::on_datagram(ByteView datagram, const udp::endpoint& from) {
  switch (state_) {
    case State::Closing:
      // RFC 9000 section 10.2.1: answer what still arrives with our CONNECTION_CLOSE.
      if (!close_packet_.empty()) endpoint_->send(close_packet_.data(), close_packet_.size(), from);
      return;
    case State::Draining:
    case State::Closed:
      return;
    case State::Handshaking:
    case State::Established:
      break;
  }
  const ngtcp2_path path = make_path(local_, from);
  const int rv =
      ngtcp2_conn_read_pkt(conn_, &path, nullptr, datagram.data(), datagram.size(), now_ts());
  if (rv != 0) handle_error(rv);
}

void ConnectionCore::flush() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  write_loop();
  arm_timer();
}

void ConnectionCore::schedule_flush() {
  if (flush_posted_ || state_ == State::Closed) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

bool ConnectionCore::send_datagrams(const std::uint8_t* data, std::size_t length,
                                    const udp::endpoint& to, std::size_t segment) {
  if (endpoint_->send(data, length, to, segment)) return true;
  blocked_packet_.assign(data, data + length);
  blocked_to_ = to;
  blocked_segment_ = segment;
  endpoint_->wait_writable(shared_from_this());
  return false;
}

void ConnectionCore::on_writable() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  if (!blocked_packet_.empty()) {
    if (!endpoint_->send(blocked_packet_.data(), blocked_packet_.size(), blocked_to_,
                         blocked_segment_)) {
      endpoint_->wait_writable(shared_from_this());
      return;
    }
    blocked_packet_.clear();
  }
  flush();
}

// ngtcp2's send quantum is its pacing rate times the smallest round trip, at most 64 KiB: on a
// path of a few tens of microseconds (two hosts on one switch, a veth pair) that is a handful of
// packets, and every pass costs a send and a pacing timer. A pass takes at least a millisecond at
// the pacing rate, as the kernel sizes a TCP socket's bursts, within the same 64 KiB; pacing
// keeps the rate, since ngtcp2 spaces the next pass by what this one sent.
std::size_t ConnectionCore::burst_size() const {
  constexpr double kBurstNanoseconds = 1e6;
  constexpr std::size_t kMaxBurst = 64 * 1024;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  const auto at_rate = static_cast<std::size_t>(
      std::min(stat.pacing_rate * kBurstNanoseconds, static_cast<double>(kMaxBurst)));
  return std::max(ngtcp2_conn_get_send_quantum(conn_), at_rate);
}

std::size_t ConnectionCore::datagram_size() const {
  if (path_mtu_) return path_mtu_->size();
  return std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxDatagram);
}

StreamState* ConnectionCore::next_ready_stream() {
  for (auto& entry : streams_) {
    if (entry.second->ready_to_send()) return entry.second.get();
  }
  return nullptr;
}

// A probe is a packet of the probe's size that carries, first, a DATAGRAM frame of one byte
// whose id ngtcp2 reports back when the packet is acknowledged or declared lost, then stream data
// up to the size: a probe that arrives delivers data like any packet, and one that is lost has
// its data sent again. A probe waits for a stream with data to send (a connection that has none
// has no use for larger packets). It goes on its own, before the pass's other packets, so that
// congestion control has room for it.
bool ConnectionCore::write_probe(ngtcp2_tstamp ts) {
  if (!path_mtu_ || state_ != State::Established) return true;
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
  if (peer == nullptr || peer->max_datagram_frame_size < kProbeFrameBytes) return true;
  StreamState* stream = next_ready_stream();
  if (stream == nullptr) return true;
  const std::optional<std::size_t> size = path_mtu_->probe_due(ts);
  if (!size) return true;

  Bytes& buffer = write_buffer();
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  static constexpr std::uint8_t kMark[1] = {0};
  const ngtcp2_vec mark{const_cast<std::uint8_t*>(kMark), sizeof(kMark)};
  const std::uint64_t id = ++probes_sent_;
  int marked = 0;
  ngtcp2_ssize written =
      ngtcp2_conn_writev_datagram(conn_, &storage.path, &info, buffer.data(), *size, &marked,
                                  NGTCP2_WRITE_DATAGRAM_FLAG_MORE, id, &mark, 1, ts);
  if (written == NGTCP2_ERR_WRITE_MORE) {
    std::array<ngtcp2_vec, kMaxVecs> vecs{};
    const StreamState::Unsent offered = stream->unsent(vecs);
    ngtcp2_ssize accepted = -1;
    written = ngtcp2_conn_writev_stream(
        conn_, &storage.path, &info, buffer.data(), *size, &accepted,
        offered.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE, stream->id(),
        vecs.data(), offered.vec_count, ts);
    if (accepted >= 0) stream->mark_sent(static_cast<std::size_t>(accepted), offered);
    if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
        written == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // The stream cannot fill it (flow control, or the peer closed it; the pass that follows
      // finds out which): the packet ends without stream data.
      written =
          ngtcp2_conn_writev_stream(conn_, &storage.path, &info, buffer.data(), *size, nullptr,
                                    NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    }
  }
  if (written < 0) {
    handle_error(static_cast<int>(written));
    return false;
  }
  if (written == 0) return true;  // congestion control has no room: the probe waits
  const auto length = static_cast<std::size_t>(written);
  // A probe shorter than asked for (the stream ran out) still tells of its own size.
  if (marked != 0 && length > path_mtu_->size()) {
    path_mtu_->probe_sent(length);
    probe_ = Probe{id, length};
  }
  const udp::endpoint to =
      storage.path.remote.addrlen > 0 ? to_endpoint(storage.path.remote) : remote_;
  return send_datagrams(buffer.data(), length, to, 0);
}

ConnectionCore::CallbackResult ConnectionCore::on_datagram_acked(std::uint64_t id) {
  if (path_mtu_ && probe_ && probe_->id == id) {
    path_mtu_->probe_acknowledged(probe_->size, now_ts());
  }
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_datagram_lost(std::uint64_t id) {
  if (path_mtu_ && probe_ && probe_->id == id) path_mtu_->probe_lost(probe_->size, now_ts());
  return {};
}

// RFC 8899 section 4.3: a path whose MTU shrinks loses every packet of the size in use, and
// nothing is acknowledged while ngtcp2's probe timeouts send them again. After kBlackHolePtos of
// them in a row the size goes back to the base, which every path carries, and the search starts
// again below the size that failed. (A path that loses everything for a while looks the same;
// the search then finds its size again.)
void ConnectionCore::check_black_hole() {
  if (!path_mtu_ || path_mtu_->size() == PathMtuSearch::kBaseSize) return;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  if (stat.pto_count >= kBlackHolePtos) path_mtu_->black_hole();
}

// Writes packets until ngtcp2 has nothing more, congestion control or pacing says stop, or the
// socket would block. Stream data goes first-come by stream id; a stream that flow control
// blocks is skipped for the rest of this pass. Datagrams of one size to one address collect in
// a batch that leaves in one send (a shorter datagram closes the batch). A path MTU probe, when
// one is due, goes first.
void ConnectionCore::write_loop() {
  if (!blocked_packet_.empty()) return;
  for (auto& entry : streams_) entry.second->clear_flow_blocked();
  const ngtcp2_tstamp ts = now_ts();
  if (!write_probe(ts) || (state_ != State::Handshaking && state_ != State::Established)) return;
  const std::size_t max_udp = datagram_size();
  const std::size_t max_packets = std::clamp<std::size_t>(
      burst_size() / max_udp, 1, std::min(EndpointCore::kMaxBatch, kMaxLoopbackDatagram / max_udp));
  Bytes& batch = write_buffer();  // max_packets * max_udp at most

  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  std::array<ngtcp2_vec, kMaxVecs> vecs{};

  std::size_t batched = 0;  // bytes of whole datagrams waiting in the batch
  std::size_t segment = 0;  // their size
  udp::endpoint batch_to;
  std::size_t packets = 0;
  bool blocked = false;
  while (packets < max_packets && !blocked) {
    StreamState* stream = next_ready_stream();
    std::int64_t stream_id = -1;
    StreamState::Unsent offered;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (stream != nullptr) {
      stream_id = stream->id();
      offered = stream->unsent(vecs);
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (offered.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    }
    std::uint8_t* out = batch.data() + batched;
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize written =
        ngtcp2_conn_writev_stream(conn_, &storage.path, &info, out, max_udp, &accepted, flags,
                                  stream_id, vecs.data(), offered.vec_count, ts);
    if (stream != nullptr && accepted >= 0) {
      stream->mark_sent(static_cast<std::size_t>(accepted), offered);
    }
    if (written < 0) {
      switch (written) {
        case NGTCP2_ERR_WRITE_MORE:
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          stream->mark_flow_blocked();
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          stream->end_sending(
              make_error(QuicError::Kind::Stream, "stream closed for sending by the peer"));
          continue;
        default:
          handle_error(static_cast<int>(written));
          return;
      }
    }
    if (written == 0) break;
    ++packets;
    const auto size = static_cast<std::size_t>(written);
    const udp::endpoint to =
        storage.path.remote.addrlen > 0 ? to_endpoint(storage.path.remote) : remote_;
    if (batched > 0 && to != batch_to) {
      // Another address: the batch so far leaves first (should the socket refuse it, this
      // datagram is dropped and ngtcp2 declares it lost).
      if (!send_datagrams(batch.data(), batched, batch_to, segment)) break;
      std::memmove(batch.data(), out, size);
      batched = 0;
    }
    if (batched == 0) {
      segment = size;
      batch_to = to;
    }
    batched += size;
    if (size < segment) {  // a shorter datagram can only end a batch
      blocked = !send_datagrams(batch.data(), batched, batch_to, segment);
      batched = 0;
    }
  }
  if (!blocked && batched > 0) send_datagrams(batch.data(), batched, batch_to, segment);
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// ---------------------------------------------------------------------------------------------
// Timer

void ConnectionCore::arm_timer() {
  if (state_ == State::Closed) return;
  const ngtcp2_tstamp expiry = (state_ == State::Closing || state_ == State::Draining)
                                   ? period_end_
                                   : ngtcp2_conn_get_expiry(conn_);
  // A later expiry needs no re-arming: an early wake-up finds nothing due and re-arms then.
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  timer_.expires_at(to_time_point(expiry));
}

asio::awaitable<void> ConnectionCore::timer_loop(std::shared_ptr<ConnectionCore> self) {
  (void)self;  // keeps this connection alive while the loop runs
  while (state_ != State::Closed) {
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (state_ == State::Closed) break;
    if (ec) continue;  // re-armed earlier
    armed_expiry_ = UINT64_MAX;
    on_timer();
  }
}

void ConnectionCore::on_timer() {
  const ngtcp2_tstamp ts = now_ts();
  if (state_ == State::Closing || state_ == State::Draining) {
    if (ts >= period_end_) {
      terminate(error_.value_or(make_error(QuicError::Kind::Internal, "connection closed")));
    } else {
      arm_timer();
    }
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  check_black_hole();
  flush();
}

// ---------------------------------------------------------------------------------------------
// Ending

ngtcp2_tstamp ConnectionCore::closing_period_end() const {
  return now_ts() + 3 * ngtcp2_conn_get_pto(conn_);  // RFC 9000 section 10.2
}

// RFC 9000 section 10.2: the closing and draining periods keep a late packet of the peer from
// drawing a stateless reset, and let the closing side answer it with its close again. An
// endpoint that ensures late packets draw no response otherwise may end them early. A client
// endpoint answers no datagram of a connection it does not know, and its socket closes once
// its connections and handles are gone, so its connections end as soon as their close is out:
// the three PTOs last 80 ms on loopback, and seconds after a transfer that kept the client too
// busy to read for a while (its RTT estimate grows with that delay).
bool ConnectionCore::waits_out_closing_period() const { return endpoint_->accepts(); }

void ConnectionCore::set_error(QuicError error) {
  if (!error_) error_ = std::move(error);
  for (auto& entry : streams_) entry.second->fail(*error_);
  streams_.clear();
  incoming_.clear();
  changed_.notify_all();
}

void ConnectionCore::handle_error(int liberr) {
  std::optional<CallbackError> failure = std::exchange(callback_failure_, std::nullopt);
  std::optional<QuicError> known;
  if (failure && failure->error) known = std::move(failure->error);

  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      start_draining();
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate(make_error(QuicError::Kind::TimedOut,
                           "timed out: nothing heard from the peer within the idle timeout"));
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate(known.value_or(library_error("connection dropped", liberr)));
      return;
    default:
      break;
  }

  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string reason;
  QuicError error;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    if (known && known->close) reason = known->close->reason;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_),
        reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    error = known.value_or(library_error("TLS handshake failed", liberr));
  } else if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    error = make_error(QuicError::Kind::TimedOut,
                       "timed out: the handshake did not complete within the handshake timeout");
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    error = known.value_or(library_error("connection failed", liberr));
  }
  start_closing(ccerr, std::move(error));
}

void ConnectionCore::start_closing(const ngtcp2_connection_close_error& ccerr, QuicError error) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  Bytes packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);  // a close fits in the smallest datagram
  const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
      conn_, &storage.path, &info, packet.data(), packet.size(), &ccerr, now_ts());
  if (written <= 0) {  // nothing can be sent (no keys yet): leave at once
    terminate(std::move(error));
    return;
  }
  packet.resize(static_cast<std::size_t>(written));
  close_packet_ = std::move(packet);
  blocked_packet_.clear();
  state_ = State::Closing;
  period_end_ = closing_period_end();
  set_error(std::move(error));
  if (waits_out_closing_period()) {
    endpoint_->send(close_packet_.data(), close_packet_.size(), remote_);
    arm_timer();
    return;
  }
  // Without the period nothing would send the close again: a close that is lost leaves the
  // peer's side of the connection open until its idle timeout, so it goes out twice.
  const bool sent_first = endpoint_->send(close_packet_.data(), close_packet_.size(), remote_);
  const bool sent_second = endpoint_->send(close_packet_.data(), close_packet_.size(), remote_);
  if (sent_first || sent_second) {
    terminate(*error_);
    return;
  }
  arm_timer();  // the socket would block: the period's answers to the peer are the fallback
}

void ConnectionCore::start_draining() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  ConnectionClose close;
  close.type = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                   ? ConnectionClose::Type::Application
                   : ConnectionClose::Type::Transport;
  close.code = ccerr.error_code;
  if (ccerr.reason != nullptr) {
    close.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  }
  close.by_peer = true;
  if (!waits_out_closing_period()) {
    terminate(closed_error(std::move(close)));
    return;
  }
  state_ = State::Draining;
  period_end_ = closing_period_end();
  set_error(closed_error(std::move(close)));
  arm_timer();
}

void ConnectionCore::terminate(QuicError error) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  set_error(std::move(error));
  timer_.cancel();
  for (const std::string& cid : own_cids_) {
    endpoint_->remove_route(
        ByteView(reinterpret_cast<const std::uint8_t*>(cid.data()), cid.size()));
  }
  own_cids_.clear();
  EndpointCore* endpoint = std::exchange(endpoint_, nullptr);
  endpoint->remove_connection(shared_from_this());
}

// ---------------------------------------------------------------------------------------------
// Application side

void ConnectionCore::close(std::uint64_t code, std::string reason) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  ConnectionClose close{ConnectionClose::Type::Application, code, reason, false};
  start_closing(ccerr, closed_error(std::move(close)));
}

asio::awaitable<QuicError> ConnectionCore::wait_closed() {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!error_) {
    const bool woken = co_await changed_.wait();
    if (!woken) co_return cancelled_error();
  }
  co_return *error_;
}

}  // namespace lumbrake::quic
