#include "server/session.h"

#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/binary_file.h"
#include "protocol/channel.h"
#include "quic/channel_stream.h"
#include "server/on_executor.h"

namespace lumbrake::server {
namespace {

using namespace asio::experimental::awaitable_operators;  // NOLINT: || on awaitables

// The largest frame taken from a client: its manifest, with room for millions of entries.
constexpr std::uint64_t kMaxClientFrame = std::uint64_t{512} << 20;

// Messages and work are named before they are awaited: see common/asio.h.

// The message that carries `op`, its data read from disk.
Result<Message> operation_message(const PlannedOperation& op, std::uint8_t percent) {
  using Kind = PlannedOperation::Kind;
  if (op.kind == Kind::Remove) return Message(msg::RmPath{op.path, percent});
  LB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> data, read_binary_file(op.data));
  if (data.size() != op.bytes) {
    return ErrorChain::message(
        fmt::format("{} changed size since it was planned", op.data.string()));
  }
  if (op.kind == Kind::Add) return Message(msg::AddPath{op.path, std::move(data), percent});
  const DiffKind kind = op.kind == Kind::PatchDelta ? DiffKind::VcDiff : DiffKind::FullData;
  return Message(msg::PatchPath{op.path, Diff{kind, std::move(data)}, percent});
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
    auto plan = co_await on_executor(context_->blocking, std::move(planning));
    if (!plan) co_return std::move(plan).error().context("planning the patch");
    plan_ = std::move(plan).value();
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
      auto reading = [&] { return operation_message(op, percent); };
      auto message = co_await on_executor(context_->blocking, std::move(reading));
      if (!message) co_return std::move(message).error();
      const Status written = co_await channel_.send_message(*message);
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
