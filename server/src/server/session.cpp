#include "server/session.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/run_on.h"
#include "common/utf8.h"
#include "protocol/channel.h"
#include "quic/channel_stream.h"
#include "server/file_data.h"

namespace lumbrake::server {
namespace {

using namespace asio::experimental::awaitable_operators;  // NOLINT: || on awaitables

// Messages and work are named before they are awaited: see common/asio.h.

// The message that carries `op`, without its data.
Message operation_message(PlannedOperation::Kind kind, const ManifestPath& path,
                          std::uint8_t percent) {
  using Kind = PlannedOperation::Kind;
  if (kind == Kind::Remove) return msg::RmPath{path, percent};
  if (kind == Kind::Add) return msg::AddPath{path, {}, percent};
  const DiffKind diff = kind == Kind::PatchDelta ? DiffKind::VcDiff : DiffKind::FullData;
  return msg::PatchPath{path, Diff{diff, {}}, percent};
}

// Waits for every one of `pending`, in order.
asio::awaitable<std::vector<Result<StoredDelta>>> outcomes(
    std::vector<DeltaCache::Pending>& pending) {
  std::vector<Result<StoredDelta>> results;
  results.reserve(pending.size());
  for (DeltaCache::Pending& delta : pending) {
    auto waiting = delta.wait();  // named: see common/asio.h
    results.push_back(co_await std::move(waiting));
  }
  co_return results;
}

using Clock = std::chrono::steady_clock;

// At most this much of a text from a client goes into a log line.
constexpr std::size_t kLoggedTextBytes = 300;
// The longest reason a session's close carries.
constexpr std::size_t kMaxCloseReason = 256;

// A client's text as a log line shows it: control characters and ill-formed bytes escaped, cut
// to kLoggedTextBytes with the size of the whole.
std::string logged_text(std::string_view text) {
  std::string shown = escape_for_display(text.substr(0, kLoggedTextBytes));
  if (text.size() > kLoggedTextBytes) shown += fmt::format("... ({} bytes)", text.size());
  return shown;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", static_cast<double>(duration.count()) / 1000);
}

// The patch stream's receive half, noting whether the stream itself failed: a receive that fails
// otherwise is the client's fault (the bytes it sent), not the end of the connection.
class WatchedReceive final : public StreamReader {
 public:
  explicit WatchedReceive(quic::RecvStream stream)
      : stream_(quic::make_stream_reader(std::move(stream))) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    Result<std::size_t> read = co_await stream_->read_some(buffer);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (!read && state.cancelled() == asio::cancellation_type::none) failed_ = true;
    co_return read;
  }
  bool readable() const override { return stream_->readable(); }
  bool failed() const { return failed_; }

 private:
  std::unique_ptr<StreamReader> stream_;
  bool failed_ = false;
};

// The patch stream's send half held to the stall timeout: a write that the client takes nothing
// of for that long fails, and so does a wait for its acknowledgement. Once a write or a wait has
// been held up for `held_up` (shorter than the timeout), `on_held_up(true)` is called, and
// `on_held_up(false)` when it ends. What it writes is counted (with metrics) as what the message
// being sent carries.
class TimedSend final : public StreamWriter {
 public:
  TimedSend(quic::SendStream stream, std::chrono::milliseconds timeout,
            std::chrono::milliseconds held_up, std::function<void(bool)> on_held_up,
            ServerMetrics* metrics)
      : stream_(std::move(stream)),
        timeout_(timeout),
        held_up_(held_up),
        on_held_up_(std::move(on_held_up)),
        metrics_(metrics) {}

  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    auto written = co_await within_timeout(stream_.write(data));
    if (!written) co_return stall();
    if (!*written) co_return broken(written->error());
    if (metrics_ != nullptr) metrics_->sent(kind_, **written);
    co_return **written;
  }

  // Waits until the client has acknowledged every byte written.
  asio::awaitable<Status> wait_acknowledged() {
    auto acknowledged = co_await within_timeout(stream_.wait_acknowledged());
    if (!acknowledged) co_return stall();
    if (!*acknowledged) co_return broken(acknowledged->error());
    co_return Status();
  }

  // Whether a write or a wait failed for the stall timeout, or because the stream or its
  // connection ended.
  bool stalled() const { return stalled_; }
  bool broken() const { return broken_; }

  // What the bytes written from now on carry.
  void count_as(SentKind kind) { kind_ = kind; }

 private:
  // The operation's outcome, or nothing when the stall timeout came first.
  template <typename T>
  asio::awaitable<std::optional<T>> within_timeout(asio::awaitable<T> operation) {
    auto waiting = deadline();  // named: see common/asio.h
    auto outcome = co_await (std::move(operation) || std::move(waiting));
    if (held_up_now_) {
      held_up_now_ = false;
      on_held_up_(false);
    }
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
  }

  // Ends at the stall timeout; tells on_held_up on the way.
  asio::awaitable<void> deadline() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::min(held_up_, timeout_));
    auto [cut] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (cut || held_up_ >= timeout_) co_return;
    held_up_now_ = true;
    on_held_up_(true);
    timer.expires_after(timeout_ - held_up_);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  ErrorChain stall() {
    stalled_ = true;
    return ErrorChain::message(
        fmt::format("the client took nothing for {}", seconds_text(timeout_)));
  }

  ErrorChain broken(const quic::QuicError& error) {
    broken_ = true;
    return quic::from_quic(error);
  }

  quic::SendStream stream_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds held_up_;
  std::function<void(bool)> on_held_up_;
  ServerMetrics* metrics_;
  bool held_up_now_ = false;
  SentKind kind_ = SentKind::kOther;
  bool stalled_ = false;
  bool broken_ = false;
};

// How a session ends: its log line and, unless the connection has ended already, the close's
// code and reason, which the client is told first as an Error when it may still read one, and
// which waits for what was sent to be acknowledged when the run may not be cut.
struct Ending {
  SessionEnd end;
  std::string log;
  std::optional<std::uint64_t> code{};
  std::string reason{};
  enum class Before : std::uint8_t { Nothing, Tell, Deliver };
  Before before = Before::Nothing;
};

class Session {
 public:
  Session(PatchSession session, std::shared_ptr<const SessionContext> context)
      : connection_(std::move(session.connection)),
        context_(std::move(context)),
        limits_(manifest_limits(*context_->release())),
        peer_(fmt::format("{}:{}", connection_.remote_endpoint().address().to_string(),
                          connection_.remote_endpoint().port())) {
    // A session at work whose client holds it up counts as idle meanwhile.
    auto send = std::make_unique<TimedSend>(
        std::move(session.stream.send), context_->stall_timeout, context_->held_up_idle,
        [this](bool held_up) {
          if (busy_ > 0) connection_.set_idle(held_up);
        },
        context_->metrics);
    auto receive = std::make_unique<WatchedReceive>(std::move(session.stream.recv));
    send_ = send.get();
    receive_ = receive.get();
    channel_.emplace(std::move(send), std::move(receive), limits_.frame_bytes);
    channel_->limit_manifest(limits_.entries, limits_.path_bytes);
  }

  asio::awaitable<void> run() {
    log("patch stream opened");
    if (context_->metrics != nullptr) context_->metrics->session_started();
    Ending ending = co_await converse();
    co_await end(std::move(ending));
  }

 private:
  using Received = std::variant<Message, Ending>;

  // Marks the connection busy while it lives: a session at work is not closed to make room
  // (unless its client holds up what it sends: TimedSend).
  class Busy {
   public:
    explicit Busy(Session& session) : session_(session) {
      ++session_.busy_;
      session_.connection_.set_idle(false);
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy() {
      --session_.busy_;
      session_.connection_.set_idle(true);
    }

   private:
    Session& session_;
  };

  void log(const std::string& text) const { context_->log(fmt::format("[{}] {}", peer_, text)); }

  // Messages one after the other until something ends the session.
  asio::awaitable<Ending> converse() {
    for (;;) {
      Received received = co_await receive();
      if (auto* ending = std::get_if<Ending>(&received)) co_return std::move(*ending);
      auto handling = handle_guarded(std::get<Message>(std::move(received)));
      const Status handled = co_await std::move(handling);
      if (!handled) co_return failure(handled.error());
    }
  }

  // The next message, or why the session ends: the client finished its stream, broke the
  // protocol, took too long over a frame or sent nothing for the idle timeout.
  asio::awaitable<Received> receive() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const Clock::time_point idle_end = Clock::now() + context_->idle_timeout;
    for (;;) {
      const Clock::time_point now = Clock::now();
      const std::optional<Clock::time_point> begun = channel_->frame_begun();
      if (begun && now - *begun >= context_->frame_timeout) {
        const std::string what =
            fmt::format("a frame was not whole within {}", seconds_text(context_->frame_timeout));
        co_return Ending{SessionEnd::kFrame, "too slow: " + what, kTooSlowCode, what};
      }
      if (now >= idle_end) {
        co_return Ending{SessionEnd::kIdle, "idle too long; closing", 0, "idle"};
      }
      // The deadline of the frame begun, else the next look at whether one has begun.
      timer.expires_at(std::min(idle_end, begun.value_or(now) + context_->frame_timeout));
      auto receiving = receive_guarded();  // named: see common/asio.h
      auto waiting = timer.async_wait(asio::use_awaitable);
      // (|| flattens the alternatives of Received into its own.)
      auto next = co_await (std::move(receiving) || std::move(waiting));
      if (auto* message = std::get_if<Message>(&next)) co_return std::move(*message);
      if (auto* ending = std::get_if<Ending>(&next)) co_return std::move(*ending);
    }
  }

  // A failed allocation is caught here and in handle_guarded; GCC 12 mishandles a co_return
  // inside a try block of a coroutine, so the outcome is kept and returned after it.
  asio::awaitable<Received> receive_guarded() {
    Result<std::optional<Message>> received = std::optional<Message>();
    bool out_of_memory = false;
    try {
      received = co_await channel_->receive_message();
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    if (out_of_memory) co_return Session::out_of_memory();
    co_return outcome(std::move(received));
  }

  Received outcome(Result<std::optional<Message>> received) const {
    if (received && *received) return std::move(**received);
    if (received) {
      return Ending{left(), "the client finished its stream", 0, "the client finished its stream",
                    Ending::Before::Deliver};
    }
    if (receive_->failed()) {
      return Ending{left(), "connection ended: " + received.error().to_string()};
    }
    const std::string what = received.error().to_string();
    return Ending{SessionEnd::kProtocol, "refused: " + what, kProtocolErrorCode, what,
                  Ending::Before::Tell};
  }

  // How a session ends that its client leaves: done once the client has been sent Done.
  SessionEnd left() const { return done_sent_ ? SessionEnd::kDone : SessionEnd::kDisconnected; }

  static Ending out_of_memory() {
    return Ending{SessionEnd::kOutOfMemory, "failed: out of memory", kServerErrorCode,
                  "server error: out of memory"};
  }

  Ending failure(const ErrorChain& error) const {
    if (out_of_memory_) return out_of_memory();
    if (client_left_)
      return Ending{SessionEnd::kDisconnected, "connection ended: " + error.to_string()};
    if (send_->stalled()) {
      return Ending{SessionEnd::kStall, "too slow: " + error.to_string(), kTooSlowCode,
                    error.outermost()};
    }
    const SessionEnd end = send_->broken() ? left() : SessionEnd::kServerError;
    return Ending{end, "failed: " + error.to_string(), kServerErrorCode, "server error"};
  }

  asio::awaitable<void> end(Ending ending) {
    co_await close(ending);
    if (context_->metrics != nullptr) context_->metrics->session_ended(ending.end);
  }

  // Logs how the session ends and closes its connection as `ending` says; a run cut while it is
  // delivered becomes a stall.
  asio::awaitable<void> close(Ending& ending) {
    log(ending.log);
    if (!ending.code) co_return;
    std::uint64_t code = *ending.code;
    std::string reason = std::move(ending.reason);
    if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
    bool deliver = ending.before == Ending::Before::Deliver;
    if (ending.before == Ending::Before::Tell) {
      const Message told = msg::Error{reason};
      const Status sent = co_await channel_->send_message(told);
      deliver = sent.has_value();
    }
    if (deliver) {
      const Status delivered = co_await send_->wait_acknowledged();
      if (!delivered && ending.before == Ending::Before::Deliver) {
        code = kTooSlowCode;
        reason = "the run was cut: " + delivered.error().outermost();
        ending.end = SessionEnd::kStall;
        log(reason);
      }
    }
    connection_.close(code, reason);
  }

  asio::awaitable<Status> handle_guarded(Message message) {
    Status handled = ErrorChain::message("out of memory");
    try {
      handled = co_await handle(std::move(message));
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
    }
    co_return handled;
  }

  asio::awaitable<Status> handle(Message message) {
    if (auto* manifest = std::get_if<msg::CurrentManifest>(&message)) {
      const Busy busy(*this);
      Status offered = co_await offer(std::move(manifest->manifest));
      channel_->give_back_buffers();
      co_return offered;
    }
    if (std::holds_alternative<msg::SendPatches>(message)) {
      const Busy busy(*this);
      co_return co_await send_patches();
    }
    if (std::holds_alternative<msg::Ping>(message)) {
      const Message pong = msg::Pong{};
      co_return co_await channel_->send_message(pong);
    }
    if (std::holds_alternative<msg::Pong>(message)) co_return Status();
    if (auto* error = std::get_if<msg::Error>(&message)) {
      log("client reports: " + logged_text(error->text));
      co_return Status();
    }
    log(fmt::format("unexpected {} of {} bytes", message_name(message),
                    channel_->last_payload_size()));
    const Message refusal = msg::Error{"Unrecognized message"};
    co_return co_await channel_->send_message(refusal);
  }

  asio::awaitable<Status> offer(Manifest client) {
    release_ = context_->release();
    const std::size_t entries = client.entries.size();
    auto planning = [&] {
      return plan_patches(client, *release_, *context_->deltas, context_->encodes_per_session);
    };
    Plan plan = co_await run_on(context_->blocking, std::move(planning));
    client = Manifest();
    if (!plan.wanted.empty()) {
      const Status encoded = co_await encode_wanted(plan);
      if (!encoded) co_return encoded;
    }
    for (const ErrorChain& failure : plan.delta_failures) {
      log("no delta, sending the whole file: " + failure.to_string());
    }
    plan.delta_failures.clear();
    log(fmt::format("manifest of {} files; offering {} operations, {} of {} bytes", entries,
                    plan.operations.size(), plan.patch_bytes, release_->total_bytes()));
    const Message ready = msg::PatchesReady{plan.patch_bytes, release_->total_bytes()};
    plan_.emplace(std::move(plan));
    co_return co_await channel_->send_message(ready);
  }

  // Has the deltas `plan` wants encoded and puts them in it; fails when the client leaves first,
  // letting go of the encodes.
  asio::awaitable<Status> encode_wanted(Plan& plan) {
    std::vector<DeltaCache::Pending> pending;
    pending.reserve(plan.wanted.size());
    for (const Plan::Wanted& wanted : plan.wanted) {
      pending.push_back(context_->encoder->request(wanted.request));
    }
    log(fmt::format("deltas to encode for this client: {}", pending.size()));
    auto encoding = outcomes(pending);  // named: see common/asio.h
    auto leaving = connection_.closed();
    auto first = co_await (std::move(encoding) || std::move(leaving));
    if (first.index() == 1) {
      client_left_ = true;
      co_return ErrorChain::message("the client left while its deltas were encoded: " +
                                    std::get<1>(first).message);
    }
    std::vector<Result<StoredDelta>>& encoded = std::get<0>(first);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (context_->metrics != nullptr && encoded[i]) {
        if (encoded[i]->encode_seconds) {
          context_->metrics->delta_encoded(*encoded[i]->encode_seconds);
        }
        context_->metrics->delta_planned(*encoded[i]);
      }
      use_delta(plan, plan.wanted[i].operation, std::move(encoded[i]));
    }
    plan.wanted.clear();
    co_return Status();
  }

  // The data of `op`, opened; a delta gone from the cache since the plan gives way to the whole
  // file (`kind` says which is sent).
  asio::awaitable<Result<std::unique_ptr<FileData>>> open_data(const Plan& plan,
                                                               const PlannedOperation& op,
                                                               PlannedOperation::Kind& kind) {
    kind = op.kind;
    if (op.kind == PlannedOperation::Kind::PatchDelta) {
      auto delta = std::make_unique<FileData>(plan.delta_files[op.delta], op.bytes, nullptr,
                                              context_->blocking, data_buffer_);
      const Status opened = co_await delta->open();
      if (opened) co_return std::move(delta);
      log("the delta is gone, sending the whole file: " + opened.error().to_string());
      kind = PlannedOperation::Kind::PatchFull;
    }
    const auto entry = release_->manifest().entries.find(*op.path);
    co_return std::make_unique<FileData>(release_->file(*op.path), entry->second.size,
                                         release_.get(), context_->blocking, data_buffer_);
  }

  asio::awaitable<Status> send_patches() {
    if (!plan_) {
      log("SendPatches before a manifest");
      const Message refusal = msg::Error{"Send your manifest first"};
      co_return co_await channel_->send_message(refusal);
    }
    const Plan plan = std::move(*plan_);
    plan_.reset();
    std::uint64_t sent = 0;
    for (const PlannedOperation& op : plan.operations) {
      sent += op.bytes;
      const std::uint8_t percent = percent_of(sent, plan.patch_bytes);
      Status written;
      if (op.kind == PlannedOperation::Kind::Remove) {
        const Message message = operation_message(op.kind, *op.path, percent);
        written = co_await channel_->send_message(message);
      } else {
        PlannedOperation::Kind kind{};
        auto opening = open_data(plan, op, kind);  // named: see common/asio.h
        Result<std::unique_ptr<FileData>> data = co_await std::move(opening);
        if (!data) co_return std::move(data).error();
        const Message message = operation_message(kind, *op.path, percent);
        send_->count_as(kind == PlannedOperation::Kind::PatchDelta ? SentKind::kDelta
                                                                   : SentKind::kFile);
        written = co_await channel_->send_message_with_data(message, **data);
        send_->count_as(SentKind::kOther);
      }
      if (!written) co_return written;
      if (context_->metrics != nullptr) context_->metrics->operation_sent(op.kind);
    }
    const std::uint8_t full = percent_of(plan.patch_bytes, release_->total_bytes());
    log(fmt::format("sent {} operations, {} bytes ({}% of a full download)", plan.operations.size(),
                    plan.patch_bytes, full));
    const Message done = msg::Done{full, release_->digest()};
    Status delivered = co_await channel_->send_message(done);
    done_sent_ = delivered.has_value();
    co_return delivered;
  }

  quic::Connection connection_;
  std::shared_ptr<const SessionContext> context_;
  ManifestLimits limits_;
  std::string peer_;
  std::optional<MessageChannel> channel_;
  TimedSend* send_ = nullptr;          // the channel's
  WatchedReceive* receive_ = nullptr;  // the channel's
  int busy_ = 0;                       // Busy guards alive
  bool out_of_memory_ = false;         // an allocation failed while a message was handled
  bool client_left_ = false;           // the connection ended while deltas were encoded
  bool done_sent_ = false;             // the client was sent Done
  std::shared_ptr<const Release> release_;
  std::optional<Plan> plan_;
  std::vector<std::uint8_t> data_buffer_;  // a piece of an operation's data, read from disk
};

}  // namespace

ManifestLimits manifest_limits(const Release& release) {
  const Release::ManifestSize largest = release.largest_manifest();
  ManifestLimits limits;
  limits.entries = kManifestFactor * largest.entries + kSpareManifestEntries;
  limits.path_bytes =
      kManifestFactor * largest.path_bytes + kSpareManifestEntries * kSparePathBytes;
  // Each entry at its widest: a length byte and a long length, its digest and its size; then
  // the headers of the columns and the entry count.
  constexpr std::uint64_t kEntryBytes = 1 + 8 + std::tuple_size_v<decltype(Digest::bytes)> + 8;
  limits.frame_bytes = limits.path_bytes + limits.entries * kEntryBytes + 64;
  return limits;
}

std::uint8_t percent_of(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0 || part >= whole) return 100;
  if (part <= std::numeric_limits<std::uint64_t>::max() / 100) {
    return static_cast<std::uint8_t>(part * 100 / whole);
  }
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(99, part / (whole / 100)));
}

asio::awaitable<void> serve_patches(PatchSession session,
                                    std::shared_ptr<const SessionContext> context) {
  Session running(std::move(session), std::move(context));
  co_await running.run();
}

}  // namespace lumbrake::server
