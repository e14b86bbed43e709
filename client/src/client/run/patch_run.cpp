#include "client/run/patch_run.h"

#include <random>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "client/error_codes.h"
#include "client/file_operations.h"
#include "client/log.h"
#include "client/network/connect.h"
#include "common/network/channel.h"

namespace lumbrake::client {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What one pass of the run loop takes in: a ping tick, a command (nothing when every sender is
// gone) or the result of a receive.
struct PingTick {};
struct CommandArrived {
  std::optional<UserCommand> command;
};
struct Received {
  Result<std::optional<Message>> message = std::optional<Message>();
};
using Event = std::variant<PingTick, CommandArrived, Received>;

// Moves the value of source I out of a parallel group's `results` into `event` if I won;
// rethrows its exception if it failed.
template <std::size_t I, typename Results>
void take_if_winner(Results& results, std::size_t winner, std::optional<Event>& event) {
  if (winner != I) return;
  if (const std::exception_ptr& failure = std::get<1 + 2 * I>(results)) {
    std::rethrow_exception(failure);
  }
  event.emplace(std::move(std::get<2 + 2 * I>(results)));
}

// Runs `sources` side by side and returns the result of the first to complete as an Event; the
// others are cancelled and awaited. One flat group: nested `||` groups would let a source win
// its inner race and then lose the outer one, its result (a command taken from the queue)
// thrown away.
template <typename... Sources>
asio::awaitable<Event> first_ready(asio::awaitable<Sources>... sources) {
  const auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(sources), asio::experimental::deferred)...);
  auto results =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // results: the completion order, then an exception and a value per source.
  const std::size_t winner = std::get<0>(results)[0];
  std::optional<Event> event;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (take_if_winner<I>(results, winner, event), ...);
  }(std::index_sequence_for<Sources...>());
  co_return std::move(*event);
}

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
        options_(std::move(options)),
        first_source_(std::random_device()() % 3) {}

  asio::awaitable<Status> run() {
    post(feedback::Connecting{});
    Result<ServerLink> link = co_await connect_to_server(config_.net_config, options_.transport);
    if (!link) co_return std::move(link).error().context(context_of(Code::kEA011));
    Result<PatchStream> stream = co_await open_patch_stream(link->connection);
    if (!stream) co_return std::move(stream).error().context(context_of(Code::kEA012));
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
    next_tick_ = Clock::now();
    for (;;) {
      Event event = co_await next_event();
      const auto handler = [this](auto& e) { return handle(std::move(e)); };
      auto handling = std::visit(handler, event);
      Result<Next> next = co_await std::move(handling);
      if (!next || *next == Next::NormalEnd) co_return next;
    }
  }

  // Waits for the first ready source. The sources are started in a rotating order, so that
  // none wins every time several are ready at once.
  asio::awaitable<Event> next_event() {
    const unsigned first = first_source_++;
    auto race = stream_ended_ ? two_sources(first) : three_sources(first);
    co_return co_await std::move(race);
  }

  asio::awaitable<Event> two_sources(unsigned first) {
    if (first % 2 == 0) return first_ready(wait_tick(), wait_command());
    return first_ready(wait_command(), wait_tick());
  }

  asio::awaitable<Event> three_sources(unsigned first) {
    switch (first % 3) {
      case 0:
        return first_ready(wait_tick(), wait_command(), wait_message());
      case 1:
        return first_ready(wait_command(), wait_message(), wait_tick());
      default:
        return first_ready(wait_message(), wait_tick(), wait_command());
    }
  }

  asio::awaitable<PingTick> wait_tick() {
    asio::steady_timer timer(co_await asio::this_coro::executor, next_tick_);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return PingTick{};
  }

  asio::awaitable<CommandArrived> wait_command() {
    std::optional<UserCommand> command = co_await commands_.receive();
    co_return CommandArrived{command};
  }

  asio::awaitable<Received> wait_message() {
    Result<std::optional<Message>> message = co_await channel_->receive_message();
    co_return Received{std::move(message)};
  }

  asio::awaitable<Result<Next>> handle(PingTick) {
    next_tick_ += options_.ping_period;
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
    if (!received.message->has_value()) {
      // The server finished its side; every later receive would report the same at once.
      stream_ended_ = true;
      co_return Next::Wait;
    }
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
    write_stderr(fmt::format("ADD {}: <data>, {}% done\n", add.path.text, add.percent_done));
    co_return operation_done(add.percent_done, [&] {
      return add_path(cache_.manifest, config_.install_path, add.path, add.data);
    });
  }

  asio::awaitable<Result<Next>> on_message(msg::RmPath remove) {
    write_stderr(fmt::format("REMOVE {}:  {}% done\n", remove.path.text, remove.percent_done));
    co_return operation_done(remove.percent_done, [&] {
      return remove_path(cache_.manifest, config_.install_path, remove.path);
    });
  }

  asio::awaitable<Result<Next>> on_message(msg::PatchPath patch) {
    write_stderr(fmt::format("PATCH {}:  {}% done\n", patch.path.text, patch.percent_done));
    co_return operation_done(patch.percent_done, [&] {
      return patch_path(cache_.manifest, config_.install_path, patch.path, patch.diff);
    });
  }

  // Runs one operation on the install directory and reports its progress.
  template <typename Operation>
  Result<Next> operation_done(std::uint8_t percent, Operation operation) {
    LB_TRY(mark_install_changing());
    LB_TRY(operation());
    post(feedback::Progress{percent});
    return Next::Wait;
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
    write_stderr(error.text + "\n");
    post(feedback::Error{});
    co_return Next::Wait;
  }

  // CurrentManifest and SendPatches only ever go from the client to the server.
  template <typename Unexpected>
  asio::awaitable<Result<Next>> on_message(Unexpected unexpected) {
    write_stderr(fmt::format("Unexpected response: {}\n", render_diagnostic(Message(std::move(unexpected)))));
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
  Clock::time_point next_tick_;
  unsigned first_source_;
  bool stream_ended_ = false;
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
