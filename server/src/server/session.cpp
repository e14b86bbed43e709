#include "server/session.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/error.h"
#include "common/on_executor.h"
#include "common/unique_fd.h"
#include "protocol/channel.h"
#include "quic/channel_stream.h"

namespace lumbrake::server {
namespace {

using namespace asio::experimental::awaitable_operators;  // NOLINT: || on awaitables

// The largest frame taken from a client: its manifest, with room for millions of entries.
constexpr std::uint64_t kMaxClientFrame = std::uint64_t{512} << 20;

// Messages and work are named before they are awaited: see common/asio.h.

// An operation's data file, opened at its first read. What the page cache holds is opened and
// read at once, on the session's own thread; whatever would wait for the disk (a path not in
// the kernel's lookup cache, data not in the page cache) is read on the blocking executor, so
// that the connections' threads never wait for the disk. Most releases are served from the
// page cache, and a hand-over to the pool and back for every piece was a good part of the
// server's time.
// A file of the release (`release` given) is opened by its path, which may lead through links
// set up after the release was loaded: it is read only if it still lies inside the release.
class FileData final : public DataSource {
 public:
  FileData(const PlannedOperation& op, const Release* release, asio::any_io_executor blocking,
           std::vector<std::uint8_t>& buffer)
      : op_(op), release_(release), blocking_(std::move(blocking)), buffer_(buffer) {}

  std::uint64_t size() const override { return op_.bytes; }

  asio::awaitable<Result<std::span<const std::uint8_t>>> read_at(std::uint64_t offset,
                                                                 std::size_t max) override {
    if (auto cached = read(offset, max, Wait::No)) co_return std::move(*cached);
    auto reading = [&] { return read(offset, max, Wait::Yes).value(); };
    co_return co_await on_executor(blocking_, std::move(reading));
  }

 private:
  enum class Wait { No, Yes };

  // The piece at `offset`; with Wait::No nothing when that would wait for the disk.
  std::optional<Result<std::span<const std::uint8_t>>> read(std::uint64_t offset, std::size_t max,
                                                            Wait wait) {
    if (!fd_) {
      UniqueFd opened(wait == Wait::Yes ? ::open(op_.data.c_str(), O_RDONLY | O_CLOEXEC)
                                        : open_cached(op_.data));
      if (opened.get() < 0) {
        if (wait == Wait::No) return std::nullopt;
        return os_error("cannot open", op_.data, errno);
      }
      struct stat info {};
      if (::fstat(opened.get(), &info) != 0) return os_error("cannot read", op_.data, errno);
      if (static_cast<std::uint64_t>(info.st_size) != op_.bytes) return changed();
      if (release_ != nullptr) {
        if (Status inside = release_->check_inside(opened.get(), op_.data); !inside) {
          return std::move(inside).error();
        }
      }
      fd_.emplace(std::move(opened));
    }
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(max, op_.bytes - offset));
    buffer_.resize(std::max(buffer_.size(), length));
    for (std::size_t done = 0; done < length;) {
      iovec part{buffer_.data() + done, length - done};
      const ssize_t got = ::preadv2(fd_->get(), &part, 1, static_cast<off_t>(offset + done),
                                    wait == Wait::No ? RWF_NOWAIT : 0);
      if (got < 0 && errno == EINTR) continue;
      // EAGAIN: not all in the page cache; EOPNOTSUPP: a file system that cannot tell.
      if (got < 0 && wait == Wait::No) return std::nullopt;
      if (got < 0) return os_error("cannot read", op_.data, errno);
      if (got == 0) return changed();
      done += static_cast<std::size_t>(got);
    }
    return std::span<const std::uint8_t>(buffer_.data(), length);
  }

  // Opens `path` for reading only if its lookup needs no disk (RESOLVE_CACHED); -1 otherwise,
  // also where the kernel has no such open.
  static int open_cached(const std::filesystem::path& path) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how)));
  }

  ErrorChain changed() const {
    return ErrorChain::message(
        fmt::format("{} changed size since it was planned", op_.data.string()));
  }

  const PlannedOperation& op_;
  const Release* release_;  // the release whose file op_.data is; null for a stored delta
  asio::any_io_executor blocking_;
  std::vector<std::uint8_t>& buffer_;
  std::optional<UniqueFd> fd_;
};

// The message that carries `op`, without its data.
Message operation_message(const PlannedOperation& op, std::uint8_t percent) {
  using Kind = PlannedOperation::Kind;
  if (op.kind == Kind::Remove) return msg::RmPath{op.path, percent};
  if (op.kind == Kind::Add) return msg::AddPath{op.path, {}, percent};
  const DiffKind kind = op.kind == Kind::PatchDelta ? DiffKind::VcDiff : DiffKind::FullData;
  return msg::PatchPath{op.path, Diff{kind, {}}, percent};
}

class Session {
 public:
  Session(PatchSession session, std::shared_ptr<const SessionContext> context)
      : connection_(std::move(session.connection)),
        channel_(quic::make_stream_writer(std::move(session.stream.send)),
                 quic::make_stream_reader(std::move(session.stream.recv)), kMaxClientFrame),
        context_(std::move(context)),
        peer_(fmt::format("{}:{}", connection_.remote_endpoint().address().to_string(),
                          connection_.remote_endpoint().port())) {}

  asio::awaitable<void> run() {
    log("patch stream opened");
    asio::steady_timer idle(co_await asio::this_coro::executor);
    for (;;) {
      idle.expires_after(context_->idle_timeout);
      auto next = co_await (channel_.receive_message() || idle.async_wait(asio::use_awaitable));
      if (next.index() == 1) {
        log("idle too long; closing");
        connection_.close(0, "idle");
        co_return;
      }
      auto received = std::get<0>(std::move(next));
      if (!received) {
        log("connection ended: " + received.error().to_string());
        co_return;
      }
      if (!received->has_value()) {
        log("the client finished its stream");
        co_return;
      }
      const Status handled = co_await handle(std::move(**received));
      if (!handled) {
        log("failed: " + handled.error().to_string());
        connection_.close(1, "server error");
        co_return;
      }
    }
  }

 private:
  void log(const std::string& text) const { context_->log(fmt::format("[{}] {}", peer_, text)); }

  asio::awaitable<Status> handle(Message message) {
    if (auto* manifest = std::get_if<msg::CurrentManifest>(&message)) {
      co_return co_await offer(std::move(manifest->manifest));
    }
    if (std::holds_alternative<msg::SendPatches>(message)) co_return co_await send_patches();
    if (std::holds_alternative<msg::Ping>(message)) {
      const Message pong = msg::Pong{};
      co_return co_await channel_.send_message(pong);
    }
    if (std::holds_alternative<msg::Pong>(message)) co_return Status();
    if (auto* error = std::get_if<msg::Error>(&message)) {
      log("client reports: " + error->text);
      co_return Status();
    }
    log("unexpected message: " + render_diagnostic(message));
    const Message refusal = msg::Error{"Unrecognized message"};
    co_return co_await channel_.send_message(refusal);
  }

  asio::awaitable<Status> offer(Manifest client) {
    release_ = context_->release();
    const std::size_t entries = client.entries.size();
    auto planning = [&] {
      return plan_patches(client, *release_, *context_->deltas, context_->encode_threads);
    };
    plan_ = co_await on_executor(context_->blocking, std::move(planning));
    for (const ErrorChain& failure : plan_->delta_failures) {
      log("no delta, sending the whole file: " + failure.to_string());
    }
    log(fmt::format("manifest of {} files; offering {} operations, {} of {} bytes", entries,
                    plan_->operations.size(), plan_->patch_bytes, release_->total_bytes()));
    const Message ready = msg::PatchesReady{plan_->patch_bytes, release_->total_bytes()};
    co_return co_await channel_.send_message(ready);
  }

  asio::awaitable<Status> send_patches() {
    if (!plan_) {
      log("SendPatches before a manifest");
      const Message refusal = msg::Error{"Send your manifest first"};
      co_return co_await channel_.send_message(refusal);
    }
    const Plan plan = std::move(*plan_);
    plan_.reset();
    std::uint64_t sent = 0;
    for (const PlannedOperation& op : plan.operations) {
      sent += op.bytes;
      const std::uint8_t percent = percent_of(sent, plan.patch_bytes);
      const Message message = operation_message(op, percent);
      Status written;
      if (op.kind == PlannedOperation::Kind::Remove) {
        written = co_await channel_.send_message(message);
      } else {
        const bool from_release = op.kind != PlannedOperation::Kind::PatchDelta;
        FileData data(op, from_release ? release_.get() : nullptr, context_->blocking,
                      data_buffer_);
        written = co_await channel_.send_message_with_data(message, data);
      }
      if (!written) co_return written;
    }
    const std::uint8_t full = percent_of(plan.patch_bytes, release_->total_bytes());
    log(fmt::format("sent {} operations, {} bytes ({}% of a full download)", plan.operations.size(),
                    plan.patch_bytes, full));
    const Message done = msg::Done{full, release_->digest()};
    co_return co_await channel_.send_message(done);
  }

  quic::Connection connection_;
  MessageChannel channel_;
  std::shared_ptr<const SessionContext> context_;
  std::string peer_;
  std::shared_ptr<const Release> release_;
  std::optional<Plan> plan_;
  std::vector<std::uint8_t> data_buffer_;  // a piece of an operation's data, read from disk
};

}  // namespace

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
