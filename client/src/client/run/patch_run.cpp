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
#include "common/scan.h"
#include "protocol/channel.h"

namespace lumbrake::client {
namespace {

namespace fs = std::filesystem;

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
    channel_->stream_data_from(options_.stream_data_from);

    Status ended = co_await converse();
    // The stream goes before the connection it belongs to is closed.
    sources_.reset();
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
    Status sent = ErrorChain::message("out of memory");
    try {
      sent = co_await channel_->send_message(message);
    } catch (const std::bad_alloc&) {
    }
    if (!sent) co_return std::move(sent).error().context(context_of(code));
    co_return Next::Wait;
  }

  // What a failed receive ends the run with.
  static ErrorChain receive_failure(ErrorChain error) {
    if (error.outermost() == MessageChannel::kDesynced) return error;
    return std::move(error).context(context_of(Code::kEA016));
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
      Result<Manifest> scanned = ErrorChain::message("out of memory");
      try {
        scanned = scan_install_dir(config_.install_path);
      } catch (const std::bad_alloc&) {
      }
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
    sources_.emplace(*channel_, commands_, options_.ping_period);
    for (;;) {
      RunEvent event = co_await sources_->next();
      Result<Next> next = co_await handle_event(std::move(event));
      if (!next || *next == Next::NormalEnd) co_return next;
    }
  }

  asio::awaitable<Result<Next>> handle_event(RunEvent event) {
    const auto handler = [this](auto& e) { return handle(std::move(e)); };
    auto handling = std::visit(handler, event);
    co_return co_await std::move(handling);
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
    if (!received.message) co_return receive_failure(std::move(received.message).error());
    if (!received.message->has_value()) co_return Next::Wait;  // the server finished its side
    Message message = std::move(**received.message);
    const auto handler = [this](auto& m) { return on_message(std::move(m)); };
    auto handling = std::visit(handler, message);
    co_return co_await std::move(handling);
  }

  // The data of a frame comes only after its message, which reads all of it (receive_data).
  asio::awaitable<Result<Next>> handle(DataReceived) {
    co_return ErrorChain::message("Data outside an operation").context(context_of(Code::kEA016));
  }

  asio::awaitable<Result<Next>> on_message(msg::PatchesReady ready) {
    post(feedback::ReadyToPatch{ready.patch_bytes, ready.total_bytes});
    co_return Next::Wait;
  }

  asio::awaitable<Result<Next>> on_message(msg::AddPath add) {
    const auto line = [&](std::uint8_t percent) {
      return fmt::format("ADD {}: <data>, {}% done\n", escape_for_display(add.path.text), percent);
    };
    const std::uint64_t size = data_size(add.data);
    co_return co_await change_file(add.data, add.percent_done, line, [&] {
      return begin_add(cache_.manifest, config_.install_path, add.path, size);
    });
  }

  asio::awaitable<Result<Next>> on_message(msg::RmPath remove) {
    write_stderr(fmt::format("REMOVE {}:  {}% done\n", escape_for_display(remove.path.text),
                             remove.percent_done));
    Status removed = mark_install_changing();
    if (removed) removed = remove_path(cache_.manifest, config_.install_path, remove.path);
    if (!removed) co_return std::move(removed).error();
    post(feedback::Progress{remove.percent_done});
    co_return Next::Wait;
  }

  asio::awaitable<Result<Next>> on_message(msg::PatchPath patch) {
    const auto line = [&](std::uint8_t percent) {
      return fmt::format("PATCH {}:  {}% done\n", escape_for_display(patch.path.text), percent);
    };
    const std::uint64_t size = data_size(patch.diff.data);
    co_return co_await change_file(patch.diff.data, patch.percent_done, line, [&] {
      return begin_patch(cache_.manifest, config_.install_path, patch.path, patch.diff.kind, size,
                         options_.patch);
    });
  }

  // The size of an operation's data: in its frame, or following it in parts.
  std::uint64_t data_size(const MessageData& in_frame) const {
    return channel_->reading_data() ? channel_->data_size() : in_frame.size();
  }

  // Writes an AddPath's or PatchPath's file through the change `begin` makes: from the data in
  // its frame, or from the data that follows it, piece by piece as it arrives. The log line
  // (`line` of the percent done) comes before the change, or, for data that follows its
  // message, once the data is in and its percent_done known.
  template <typename LogLine, typename Begin>
  asio::awaitable<Result<Next>> change_file(const MessageData& in_frame, std::uint8_t percent,
                                            const LogLine& line, const Begin& begin) {
    const bool in_parts = channel_->reading_data();
    if (!in_parts) write_stderr(line(percent));
    Status marked = mark_install_changing();
    if (!marked) co_return std::move(marked).error();
    Result<std::unique_ptr<FileChange>> change = begin();
    if (!change) co_return std::move(change).error();
    if (in_parts) {
      Result<std::optional<std::uint8_t>> received = co_await receive_data(**change);
      if (!received) co_return std::move(received).error();
      if (!*received) co_return Next::NormalEnd;
      percent = **received;
      write_stderr(line(percent));
    } else {
      Status written = (*change)->write(in_frame);
      if (!written) co_return std::move(written).error();
    }
    Status finished = (*change)->finish();
    if (!finished) co_return std::move(finished).error();
    post(feedback::Progress{percent});
    co_return Next::Wait;
  }

  // Gives the data of the frame being received in parts to `change` as it arrives, serving the
  // ping tick and the window's commands between the pieces. Returns the frame's percent_done,
  // or nothing when a command ends the run meanwhile.
  asio::awaitable<Result<std::optional<std::uint8_t>>> receive_data(FileChange& change) {
    data_room_.resize(std::max<std::size_t>(options_.data_piece, 8));
    for (;;) {
      RunEvent event = co_await sources_->next(data_room_);
      if (auto* data = std::get_if<DataReceived>(&event)) {
        if (!data->piece) co_return receive_failure(std::move(data->piece).error());
        if (data->piece->percent_done) co_return data->piece->percent_done;
        Status written = change.write(std::span(data_room_).first(data->piece->bytes));
        if (!written) co_return std::move(written).error();
        continue;
      }
      Result<Next> next = co_await handle_event(std::move(event));
      if (!next) co_return std::move(next).error();
      if (*next == Next::NormalEnd) co_return std::nullopt;
    }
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

  LauncherConfig config_;
  LauncherCache cache_;
  std::unique_ptr<EventProxy> events_;
  CommandReceiver commands_;
  PatchRunOptions options_;
  std::optional<MessageChannel> channel_;
  std::optional<RunEvents> sources_;
  std::vector<std::uint8_t> data_room_;  // a piece of a frame's data, read from the stream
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
