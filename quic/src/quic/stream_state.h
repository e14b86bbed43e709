// StreamState: the buffers and progress of one QUIC stream, shared by its SendStream and
// RecvStream handles and by the connection that moves its bytes (internal to quic/).
//
// The send side holds what the application wrote until the peer acknowledges it, in chunks that
// never move (ngtcp2 keeps pointers to unacknowledged bytes), and tracks how far it has been
// handed to ngtcp2 and acknowledged, and whether the end (FIN) was asked for and sent. The receive
// side queues what arrived until the application reads it. Each half ends at most once with an
// error: the peer's reset, the stream's close, or the connection's end.
//
// Every change is made by a member function here. Those the connection calls for what happened
// on the wire (data or an acknowledgement arrived, the stream was reset, closed or failed) wake
// the coroutines waiting in wait_change() or, for the receive side, wait_received(), and so does
// the end of sending when we reset the stream ourselves, and so does the write loop handing
// bytes to ngtcp2 (a writer may wait for unsent room); the application's other steps (buffering,
// reading, asking for the end) do not, as nobody waits for them.
//
// Thread safety: the send side is confined to its connection's strand. The receive side is read
// by the application from its own thread (a client's patch run reads while its connection
// receives on another thread, so that decrypting packets overlaps with writing files): what the
// application and the connection share there is behind a lock (recv_mutex_), and a reader that
// waits is woken through a channel that is safe across threads. readable_now() from any thread.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "common/asio.h"
#include "common/mutex.h"
#include "quic/notifier.h"
#include "quic/quic_error.h"
#include "quic/stream.h"
#include "quic/tuning.h"

namespace lumbrake::quic {

class StreamState {
 public:
  // Data sent in chunks that never move, since ngtcp2 keeps pointers to unacknowledged bytes.
  // A side's first chunk holds kFirstChunkSize bytes and each new one twice the last, up to
  // kChunkSize: a stream that carries a few small messages (a connection that pings at the
  // offer) holds little, one that carries a bulk transfer soon has chunks of the full size.
  static constexpr std::size_t kChunkSize = tuning::kChunkSize;
  static constexpr std::size_t kFirstChunkSize = tuning::kFirstChunkSize;
  // The most the application may have written but the peer not yet acknowledged: twice the
  // congestion window, within tuning::kSendBuffer and tuning::kMaxSendBuffer.
  static std::size_t send_buffer_limit(std::uint64_t congestion_window) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(
        2 * congestion_window, tuning::kSendBuffer, tuning::kMaxSendBuffer));
  }
  // Chunks emptied on each side are kept, up to this many a side, for the next data: fresh memory
  // costs a page fault a page, and memory given back to the system comes back the same way. A
  // side that has nothing left (everything written acknowledged, everything received read) gives
  // them all back: an idle stream holds no chunk.
  static constexpr std::size_t kSpareChunks = tuning::kSpareChunks;

  // Received bytes the application has read are given back to the peer as credit once this many
  // have been, and whenever the application finds nothing left to read.
  static constexpr std::size_t kCreditBatch = tuning::kCreditBatch;

  StreamState(std::int64_t stream_id, const asio::any_io_executor& strand)
      : id_(stream_id), changed_(strand), received_(strand, 1) {}
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  std::int64_t id() const { return id_; }

  // Suspends until the next change that wakes waiters (see above); false if the waiting
  // coroutine was cancelled meanwhile.
  asio::awaitable<bool> wait_change() { return changed_.wait(); }

  // --- Send side: the application ---
  // Copies what fits: at most `limit` bytes written and not yet acknowledged, of which
  // at most `unsent_room` not yet handed to ngtcp2 (the connection allows the peer's flow-control
  // credit and kChunkSize more, so that what a peer that does not read holds back stays with the
  // application). Returns the count taken; none with everything sent acknowledged means the
  // stream waits for the peer to read, and it gives its spare chunks back meanwhile.
  std::size_t buffer_for_send(ByteView data, std::uint64_t unsent_room, std::size_t limit);
  // Asks for the end of the stream after the data buffered so far; true if that is news (not
  // asked for before, and sending has not failed), so the connection has something to send.
  bool request_finish();
  bool finish_requested() const { return fin_requested_; }
  // Everything written, and the end, has been sent and acknowledged.
  bool all_acked() const { return fin_sent_ && acked_offset_ == write_offset_; }
  // Everything written so far has been acknowledged, and the end too once it was asked for.
  bool written_acked() const {
    return acked_offset_ == write_offset_ && (fin_sent_ || !fin_requested_);
  }
  const std::optional<QuicError>& send_error() const { return send_error_; }

  // --- Send side: the connection's write loop ---
  // What unsent() offers: views of the unsent bytes, and whether the end goes with them.
  struct Unsent {
    std::size_t vec_count = 0;
    bool fin = false;
  };
  // There are bytes or an end to send, flow control has not refused them during this write
  // pass, and sending has not failed.
  bool ready_to_send() const { return has_unsent() && !flow_blocked_ && !send_error_; }
  // Fills `out` with views of unsent bytes.
  Unsent unsent(std::span<ngtcp2_vec> out) const;
  // ngtcp2 took `count` bytes of what unsent() offered; with all of them it took the end too
  // if `offered.fin`. Wakes a writer waiting for unsent room.
  void mark_sent(std::size_t count, const Unsent& offered);
  // Flow control refused more of this stream: it sits out the rest of the write pass.
  void mark_flow_blocked() { flow_blocked_ = true; }
  // A new write pass asks flow control again.
  void clear_flow_blocked() { flow_blocked_ = false; }

  // --- What happened on the wire, or our reset (each wakes waiters) ---
  // ngtcp2 reports acknowledgements in order and without overlap.
  void on_acked(std::uint64_t offset, std::uint64_t length);
  void on_received(ByteView data, bool fin);
  // The peer reset its sending half: reading ends with `error` unless it had ended already.
  void on_reset(QuicError error);
  // Sending ends with `error`: the peer no longer takes data on this stream, or we reset it.
  void end_sending(QuicError error);
  // Ends both halves that are still open with `error` (the stream closed, or the connection
  // ended).
  void fail(const QuicError& error);

  // --- Receive side: the application, from its own thread ---
  // What one read found.
  struct Read {
    std::size_t bytes = 0;           // copied into `out`
    bool end = false;                // the peer finished the stream and everything was read
    std::optional<QuicError> error;  // the receive side ended with this
    std::size_t credit = 0;          // bytes read to give back to the peer now
  };
  // Copies up to out.size() received bytes. With none there, tells whether the stream ended and
  // how; the caller then waits in wait_received() and reads again.
  Read read_received(std::span<std::uint8_t> out);
  // Suspends until something arrives on the receive side after the last read found nothing (or
  // it has already); false if the waiting coroutine was cancelled, before or meanwhile.
  asio::awaitable<bool> wait_received();
  // Whether a read would end now: bytes are there, or the end or an error. From any thread; a
  // moment later it may be out of date.
  bool readable_now() const { return readable_.load(std::memory_order_relaxed); }

 private:
  bool has_unsent() const { return sent_offset_ < write_offset_ || (fin_requested_ && !fin_sent_); }
  // Records for readable_now() whether a read would end now.
  void note_readable() LB_REQUIRES(recv_mutex_);
  // After each change of the receive side from the wire: wakes a waiting reader.
  void receive_changed();
  // An empty chunk with room for at least `capacity` bytes, one of `spares` if one is that large.
  static Bytes new_chunk(std::vector<Bytes>& spares, std::size_t capacity);
  // The size of a side's next chunk (`next` is its record of it, doubled each time).
  static std::size_t grown_chunk_size(std::size_t& next);
  // Keeps `chunk`, emptied, among `spares` if there is room for it.
  static void recycle_chunk(std::vector<Bytes>& spares, Bytes&& chunk);

  const std::int64_t id_;
  Notifier changed_;  // the send side: room freed, acknowledgement, end or error

  // Send side, confined to the connection's strand: chunks hold stream bytes
  // [front_offset_, write_offset_).
  std::deque<Bytes> send_chunks_;
  std::uint64_t front_offset_ = 0;  // offset of send_chunks_.front()[0]; all before is acked
  std::uint64_t acked_offset_ = 0;  // contiguous acknowledged prefix
  std::uint64_t sent_offset_ = 0;   // bytes handed to ngtcp2
  std::uint64_t write_offset_ = 0;  // bytes taken from the application
  std::size_t sent_chunk_ = 0;      // chunk and position of sent_offset_
  std::size_t sent_pos_ = 0;
  bool fin_requested_ = false;
  bool fin_sent_ = false;
  bool flow_blocked_ = false;  // flow control said no during the current write pass
  std::optional<QuicError> send_error_;

  // Receive side: shared by the connection and the reader.
  Mutex recv_mutex_;
  // The connection only appends here: into the last chunk within its capacity, or as a new chunk
  // at the back (a deque's push_back moves no chunk). So the bytes a reader picks under the lock
  // stay where they are, and read_received copies them after unlocking.
  std::deque<Bytes> recv_chunks_ LB_GUARDED_BY(recv_mutex_);
  std::size_t recv_front_pos_ LB_GUARDED_BY(recv_mutex_) = 0;  // bytes of the front chunk read
  std::size_t recv_buffered_ LB_GUARDED_BY(recv_mutex_) = 0;
  std::size_t recv_uncredited_ LB_GUARDED_BY(recv_mutex_) = 0;  // read, not yet given back
  bool fin_received_ LB_GUARDED_BY(recv_mutex_) = false;
  std::optional<QuicError> recv_error_ LB_GUARDED_BY(recv_mutex_);
  std::vector<Bytes> recv_spare_chunks_ LB_GUARDED_BY(recv_mutex_);
  std::size_t next_recv_chunk_ LB_GUARDED_BY(recv_mutex_) = kFirstChunkSize;
  // Set under recv_mutex_, read from any thread without it (readable_now()).
  std::atomic<bool> readable_{false};
  // The reader's own, never touched by the connection: what a read copies once it has left the
  // lock, and the chunks it read empty, whose bytes it copies then too; they are recycled at its
  // next read.
  std::vector<ByteView> read_pieces_;
  std::vector<Bytes> read_emptied_;
  // A signal a waiting reader takes (one kept while nobody waits): something arrived.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> received_;

  std::vector<Bytes> spare_chunks_;  // the send side's
  std::size_t next_send_chunk_ = kFirstChunkSize;
};

}  // namespace lumbrake::quic
