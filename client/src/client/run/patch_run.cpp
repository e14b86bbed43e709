#include "client/run/patch_run.h"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "client/error_codes.h"
#include "client/log.h"
#include "client/network/connect.h"
#include "client/run/file_operations.h"
#include "client/run/run_events.h"
#include "client/utf8_text.h"
#include "common/large_blocks.h"
#include "common/on_executor.h"
#include "common/scan.h"
#include "protocol/channel.h"

namespace lumbrake::client {
namespace {

namespace fs = std::filesystem;

// Operations whose data is at least this large run on PatchRunOptions::file_work.
constexpr std::size_t kFileWorkBytes = std::size_t{1} << 20;

// How the loop goes on after an event.
enum class Next { Wait, NormalEnd };

Status create_install_dir(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return ErrorChain::from_system(error);
  return {};
}

class PatchRun {
 public:
  PatchRun(LauncherConfig config, LauncherCache cache, std::unique_ptr<EventProxy> events,
           CommandReceiver commands, PatchRunOptions options)
      : config_(std::move(config)),
        cache_(std::move(cache)),
        events_(std::move(events)),
        commands_(std::move(commands)),
        options_(std::move(options)) {}

  asio::awaitable<Status> run() {
    post(feedback::Connecting{});
    Result<ServerLink> link =
        co_await connect_to_server(config_.net_config, options_.transport, options_.network);
    if (!link) co_return std::move(link).error().context(context_of(Code::kEA011));
    Result<PatchStream> stream = co_await open_patch_stream(link->connection);
    if (!stream) {
      co_await drop_link(std::move(*link));
      co_return std::move(stream).error().context(context_of(Code::kEA012));
    }
    channel_.emplace(std::move(stream->send), std::move(stream->receive));

    Status ended = co_await converse();
    // The stream goes before the connection it belongs to is closed.
    channel_.reset();
    if (!ended) {
      co_await drop_link(std::move(*link));
      co_return ended;
    }
    co_await finish_link(std::move(*link));
    co_return Status{};
  }

 private:
  void post(const FeedbackEvent& event) const { events_->post(event); }

  // Sends `message`; a failure ends the run with `code`.
  asio::awaitable<Result<Next>> send(const Message& message, Code code) {
    Status sent = co_await channel_->send_message(message);
    if (!sent) co_return std::move(sent).error().context(context_of(code));
    co_return Next::Wait;
  }

  // Everything between the open stream and the end: announcing the manifest, then the loop.
  asio::awaitable<Status> converse() {
    Status announced = co_await announce();
    if (!announced) co_return announced;
    Result<Next> ended = co_await run_loop();
    if (!ended) co_return std::move(ended).error();
    co_return Status{};
  }

  // From the install directory to the manifest sent.
  asio::awaitable<Status> announce() {
    Status created = create_install_dir(config_.install_path).context(context_of(Code::kEA014));
    if (!created) co_return created;
    if (cache_.need_fullscan) {
      write_stderr("DOING FULL SCAN...\n");
      post(feedback::Scanning{});
      Result<Manifest> scanned = scan_install_dir(config_.install_path);
      if (!scanned) co_return std::move(scanned).error().context(context_of(Code::kEA015));
      cache_.manifest = std::move(scanned).value();
      cache_.need_fullscan = false;
      Status saved = save_cache(cache_);
      if (!saved) co_return saved;
      write_stderr("CLIENT MANIFEST:\n" + manifest_listing(cache_.manifest) + "\n");
    }
    const Message current = msg::CurrentManifest{cache_.manifest};
    Result<Next> sent = co_await send(current, Code::kEA017);
    if (!sent) co_return std::move(sent).error();
    co_return Status{};
  }

  asio::awaitable<Result<Next>> run_loop() {
    RunEvents events(*channel_, commands_, options_.ping_period);
    for (;;) {
      RunEvent event = co_await events.next();
      const auto handler = [this](auto& e) { return handle(std::move(e)); };
      auto handling = std::visit(handler, event);
      Result<Next> next = co_await std::move(handling);
      if (!next || *next == Next::NormalEnd) co_return next;
    }
  }

  asio::awaitable<Result<Next>> handle(PingTick) {
    const Message ping = msg::Ping{};
    co_return co_await send(ping, Code::kEA038Ping);
  }

  asio::awaitable<Result<Next>> handle(CommandArrived arrived) {
    if (arrived.command != UserCommand::StartPatching) co_return Next::NormalEnd;
    post(feedback::Progress{0});
    const Message request = msg::SendPatches{};
    co_return co_await send(request, Code::kEA039);
  }

  asio::awaitable<Result<Next>> handle(Received received) {
    if (!received.message) {
      ErrorChain error = std::move(received.message).error();
      if (error.outermost() == MessageChannel::kDesynced) co_return error;
      co_return std::move(error).context(context_of(Code::kEA016));
    }
    if (!received.message->has_value()) co_return Next::Wait;  // the server finished its side
    Message message = std::move(**received.message);
    const auto handler = [this](auto& m) { return on_message(std::move(m)); };
    auto handling = std::visit(handler, message);
    co_return co_await std::move(handling);
  }

  asio::awaitable<Result<Next>> on_message(msg::PatchesReady ready) {
    post(feedback::ReadyToPatch{ready.patch_bytes, ready.total_bytes});
    co_return Next::Wait;
  }

  asio::awaitable<Result<Next>> on_message(msg::AddPath add) {
    write_stderr(fmt::format("ADD {}: <data>, {}% done\n", escape_for_display(add.path.text),
                             add.percent_done));
    co_return co_await operation_done(add.percent_done, add.data.size(), [&] {
      return add_path(cache_.manifest, config_.install_path, add.path, add.data);
    });
  }

  asio::awaitable<Result<Next>> on_message(msg::RmPath remove) {
    write_stderr(fmt::format("REMOVE {}:  {}% done\n", escape_for_display(remove.path.text),
                             remove.percent_done));
    co_return co_await operation_done(remove.percent_done, 0, [&] {
      return remove_path(cache_.manifest, config_.install_path, remove.path);
    });
  }

  asio::awaitable<Result<Next>> on_message(msg::PatchPath patch) {
    write_stderr(fmt::format("PATCH {}:  {}% done\n", escape_for_display(patch.path.text),
                             patch.percent_done));
    co_return co_await operation_done(patch.percent_done, patch.diff.data.size(), [&] {
      return patch_path(cache_.manifest, config_.install_path, patch.path, patch.diff);
    });
  }

  // Runs one operation on the install directory and reports its progress. One that carries
  // `data_bytes` of kFileWorkBytes or more runs on `file_work`, so that the connection receives
  // what comes next meanwhile (the run itself waits, reading no frame); a smaller one here, as
  // handing it to another thread and back would cost about as much as the work.
  template <typename Operation>
  asio::awaitable<Result<Next>> operation_done(std::uint8_t percent, std::size_t data_bytes,
                                               Operation operation) {
    auto applying = [&]() -> Status {
      LB_TRY(mark_install_changing());
      return operation();
    };
    Status applied;
    if (options_.file_work && data_bytes >= kFileWorkBytes) {
      applied = co_await on_executor(options_.file_work, std::move(applying));
    } else {
      applied = applying();
    }
    if (!applied) co_return std::move(applied).error();
    post(feedback::Progress{percent});
    co_return Next::Wait;
  }

  // Saves the cache with `need_fullscan` set before the first change of this run, so that a
  // run that stops half-way is followed by a full scan instead of trusting the old manifest.
  Status mark_install_changing() {
    if (cache_.need_fullscan) return {};
    cache_.need_fullscan = true;
    return save_cache(cache_);
  }

  asio::awaitable<Result<Next>> on_message(msg::Done done) {
    if (manifest_digest(cache_.manifest) != done.final_digest) {
      cache_.need_fullscan = true;
      Status saved = save_cache(cache_);
      if (!saved) co_return std::move(saved).error();
      post(feedback::Failed{});
      co_return coded_message(Code::kEA035);
    }
    write_stderr("Files are up to date.\n");
    cache_.need_fullscan = false;
    Status saved = save_cache(cache_);
    if (!saved) co_return std::move(saved).error();
    write_stderr(fmt::format("Downloaded {}% of a full download.\n", done.full_download_percent));
    post(feedback::Finished{});
    co_return Next::NormalEnd;
  }

  asio::awaitable<Result<Next>> on_message(msg::Ping) {
    const Message pong = msg::Pong{};
    co_return co_await send(pong, Code::kEA036);
  }

  asio::awaitable<Result<Next>> on_message(msg::Pong) {
    write_stderr("Ping-Pong\n");
    co_return Next::Wait;
  }

  asio::awaitable<Result<Next>> on_message(msg::Error error) {
    write_stderr(escape_for_display(error.text) + "\n");
    post(feedback::Error{});
    co_return Next::Wait;
  }

  // CurrentManifest and SendPatches only ever go from the client to the server.
  template <typename Unexpected>
  asio::awaitable<Result<Next>> on_message(Unexpected unexpected) {
    write_stderr(fmt::format("Unexpected response: {}\n",
                             render_diagnostic(Message(std::move(unexpected)))));
    post(feedback::Error{});
    const Message reply = msg::Error{"Unrecognized message"};
    co_return co_await send(reply, Code::kEA037);
  }

  // The old and new contents and the frames of one operation reuse the memory of the ones
  // before; it is freed when the run ends.
  KeepLargeBlocks keep_large_blocks_;
  LauncherConfig config_;
  LauncherCache cache_;
  std::unique_ptr<EventProxy> events_;
  CommandReceiver commands_;
  PatchRunOptions options_;
  std::optional<MessageChannel> channel_;
};

}  // namespace

asio::awaitable<Status> run_patch(LauncherConfig config, LauncherCache cache,
                                  std::unique_ptr<EventProxy> events, CommandReceiver commands,
                                  PatchRunOptions options) {
  PatchRun run(std::move(config), std::move(cache), std::move(events), std::move(commands),
               std::move(options));
  co_return co_await run.run();
}

}  // namespace lumbrake::client
