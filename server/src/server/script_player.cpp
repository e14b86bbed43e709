#include "server/script_player.h"

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/hex.h"
#include "protocol/encoding.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "quic/channel_stream.h"

namespace lumbrake::server::script {
namespace {

std::string escaped_reason(std::string_view reason) {
  std::string out;
  for (const char c : reason) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// How far a read got: all the bytes asked for, or `count` of them before the stream ended as
// `end` says.
struct Filled {
  std::size_t count = 0;
  std::optional<std::string> end;
};

class Player {
 public:
  Player(PatchSession session, RecordFile& record)
      : session_(std::move(session)), record_(record) {}

  asio::awaitable<Status> run(const Script& script) {
    for (const Step& step : script) {
      Status done = co_await std::visit(
          [this](const auto& instruction) { return play(instruction); }, step.instruction);
      if (!done) {
        ErrorChain failure = std::move(done).error().context(fmt::format("line {}", step.line));
        close(kFailedCode, failure.to_string().substr(0, kMaxFailedReason));
        co_await session_.connection.closed();
        co_return failure;
      }
    }
    co_await deliver_written();
    close(kScriptDoneCode, kScriptDoneReason);
    co_await session_.connection.closed();
    co_return Status{};
  }

 private:
  asio::awaitable<Status> play(const Send& send) { co_return co_await write_frame(send.payload); }

  asio::awaitable<Status> play(const Raw& raw) { co_return co_await write(raw.bytes); }

  asio::awaitable<Status> play(const Expect& expect) {
    auto frame = co_await next_frame();
    if (!frame) co_return std::move(frame).error();
    const std::string expected = expect.payload ? to_hex(*expect.payload) : "any frame";
    if (!*frame) {
      co_return ErrorChain::message(
          fmt::format("expected {}, received nothing: {}", expected, ended_.value_or("")));
    }
    if (expect.payload && **frame != *expect.payload) {
      co_return ErrorChain::message(
          fmt::format("expected {}, received {}", expected, to_hex(**frame)));
    }
    co_return Status{};
  }

  asio::awaitable<Status> play(const Sleep& sleep) {
    asio::steady_timer timer(co_await asio::this_coro::executor, sleep.duration);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Status{};
  }

  asio::awaitable<Status> play(const Finish&) {
    sending_ended_ = true;
    auto finished = co_await session_.stream.send.finish();
    if (!finished) co_return quic::from_quic(finished.error()).context("finish failed");
    co_return Status{};
  }

  asio::awaitable<Status> play(const Reset& reset) {
    co_await deliver_written();
    sending_ended_ = true;
    auto done = co_await session_.stream.send.reset(reset.code);
    if (!done) co_return quic::from_quic(done.error()).context("reset failed");
    co_return Status{};
  }

  asio::awaitable<Status> play(const Close& close_instruction) {
    co_await deliver_written();
    close(close_instruction.code, close_instruction.reason);
    co_await session_.connection.closed();
    co_return Status{};
  }

  asio::awaitable<Status> play(const WaitClose&) {
    for (;;) {
      auto frame = co_await next_frame();
      if (!frame) co_return std::move(frame).error();
      if (!*frame) break;
    }
    const quic::QuicError end = co_await session_.connection.closed();
    if (!end.close || !end.close->by_peer) {
      co_return ErrorChain::message(
          fmt::format("the connection ended without a close from the client: {}", end.message));
    }
    co_return record_.add_close(*end.close);
  }

  void close(std::uint64_t code, std::string_view reason) {
    sending_ended_ = true;
    session_.connection.close(code, reason);
  }

  // Waits until the client holds what was written; whatever stops that (a reset, the
  // connection's end) is for the next step to meet.
  asio::awaitable<void> deliver_written() {
    auto acknowledged = co_await session_.stream.send.wait_acknowledged();
    (void)acknowledged;
  }

  asio::awaitable<Status> write(std::span<const std::uint8_t> bytes) {
    auto written = co_await session_.stream.send.write_all(bytes);
    if (!written) co_return quic::from_quic(written.error()).context("sending failed");
    co_return Status{};
  }

  asio::awaitable<Status> write_frame(std::span<const std::uint8_t> payload) {
    const FrameHeader header = encode_frame_header(payload.size());
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    co_return co_await write(frame);
  }

  // Reads until `out` is full or the stream ends.
  asio::awaitable<Filled> fill(std::span<std::uint8_t> out) {
    Filled filled;
    while (filled.count < out.size()) {
      auto n = co_await session_.stream.recv.read_some(out.subspan(filled.count));
      if (!n) {
        filled.end = n.error().message;
        break;
      }
      if (*n == 0) {
        filled.end = "the client finished the stream";
        break;
      }
      filled.count += *n;
    }
    co_return filled;
  }

  // The next frame's payload, or nullopt when the stream ends at a frame boundary (ended_ then
  // says how). A stream that ends inside a frame, or a frame above kMaxReceivedPayload, is an
  // error.
  asio::awaitable<Result<std::optional<Bytes>>> read_frame() {
    FrameHeader header{};
    const Filled got_header = co_await fill(header);
    if (got_header.end && got_header.count == 0) {
      ended_ = got_header.end;
      co_return std::optional<Bytes>();
    }
    if (got_header.end) {
      co_return ErrorChain::message(fmt::format("the stream ended after {} of 8 header bytes: {}",
                                                got_header.count, *got_header.end));
    }
    const std::uint64_t length = decode_frame_header(header);
    if (length > kMaxReceivedPayload) {
      co_return ErrorChain::message(
          fmt::format("the client announced a frame of {} bytes; at most {} are taken", length,
                      kMaxReceivedPayload));
    }
    Bytes payload(static_cast<std::size_t>(length));
    const Filled got_payload = co_await fill(payload);
    if (got_payload.end) {
      co_return ErrorChain::message(fmt::format("the stream ended after {} of {} payload bytes: {}",
                                                got_payload.count, length, *got_payload.end));
    }
    co_return std::optional<Bytes>(std::move(payload));
  }

  // The next frame that is not a Ping, each frame recorded as it comes and each Ping answered.
  asio::awaitable<Result<std::optional<Bytes>>> next_frame() {
    for (;;) {
      if (ended_) co_return std::optional<Bytes>();
      auto frame = co_await read_frame();
      if (!frame || !*frame) co_return frame;
      const Bytes& payload = **frame;
      Status recorded = record_.add_payload(payload);
      if (!recorded) co_return std::move(recorded).error();
      if (!is_ping(payload)) co_return frame;
      if (sending_ended_) continue;
      // A Pong that cannot go out means that the connection, or our side of the stream, has
      // ended (a client may close while its last Ping is answered); the next read meets that end.
      Status answered = co_await write_frame(encoder_.encode(msg::Pong{}));
      if (!answered) sending_ended_ = true;
    }
  }

  PatchSession session_;
  RecordFile& record_;
  MessageEncoder encoder_;
  bool sending_ended_ = false;        // finish, reset or close: no Pong goes out any more
  std::optional<std::string> ended_;  // how the client's side of the stream ended
};

}  // namespace

Result<RecordFile> RecordFile::create(const std::filesystem::path& path) {
  RecordFile file;
  file.out_.emplace(path, std::ios::binary | std::ios::trunc);
  if (!*file.out_) {
    return os_error("cannot create", path, errno);
  }
  return file;
}

Status RecordFile::add_payload(std::span<const std::uint8_t> payload) {
  return add_line(to_hex(payload));
}

Status RecordFile::add_close(const quic::ConnectionClose& close) {
  const bool application = close.type == quic::ConnectionClose::Type::Application;
  std::string line = application ? "close " : "transport-close ";
  line += std::to_string(close.code);
  if (!close.reason.empty()) line += " " + escaped_reason(close.reason);
  return add_line(line);
}

Status RecordFile::add_line(const std::string& line) {
  if (!out_) return {};
  *out_ << line << '\n' << std::flush;
  if (!*out_) return ErrorChain::message("cannot write the record file");
  return {};
}

asio::awaitable<Status> play_script(const Script& script, PatchSession session,
                                    RecordFile& record) {
  Player player(std::move(session), record);
  co_return co_await player.run(script);
}

}  // namespace lumbrake::server::script
