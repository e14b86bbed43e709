// Feeds an arbitrary byte stream to the frame reader and checks that how the stream is cut up
// does not matter: the sequence of outcomes (messages, decode errors, end of stream, fatal
// errors) must equal that of a reader that gets the whole stream at once.
//
// Input: byte 0 picks the mode (bit 0) and the number of sizes (bits 1..4); then that many
// bytes of sizes (each 1..256); the rest is the stream.
//   mode 0: the stream is all there; each read delivers at most the next size.
//   mode 1: the stream arrives in pieces of those sizes; before each piece, receives run until
//           one waits for more bytes and is abandoned (the losing arm of a wait), then resumed.
// The stream is also received with the data of every AddPath and PatchPath in parts, read into
// rooms of those sizes (at least 8): up to its first error, that gives the messages the whole
// reader gives, and its first error comes where the whole reader has one.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/asio.h"
#include "protocol/channel.h"
#include "test_support/memory_stream.h"

namespace {

using lumbrake::Message;
using lumbrake::MessageChannel;
using lumbrake::test_support::MemoryPipe;

// A message, or the text of an error, or end of stream (the empty string).
using Outcome = std::variant<Message, std::string>;
using Received = lumbrake::Result<std::optional<Message>>;

// Records one receive; false when no further receive can make progress.
bool record(Received r, std::vector<Outcome>& out) {
  if (!r) {
    out.emplace_back("E:" + r.error().to_string());
    return r.error().outermost() == "Could not decode message";  // the next frame is clean
  }
  if (!r->has_value()) {
    out.emplace_back(std::string());
    return false;
  }
  out.emplace_back(std::move(**r));
  return true;
}

void rethrow(const std::exception_ptr& e) {
  if (e) std::rethrow_exception(e);
}

asio::awaitable<void> store(asio::awaitable<Received> op, std::optional<Received>& out) {
  out.emplace(co_await std::move(op));
}

// One io_context serves every input: building one per input (with its reactor) cost more than
// running most inputs.
asio::io_context& shared_io() {
  static asio::io_context io;
  return io;
}

// Runs every ready handler. Nothing here waits for time to pass or for a socket, so afterwards
// each operation has either finished or waits for something only this harness can give.
void run_ready(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Receives until a receive waits for more bytes; that one is abandoned the way the losing arm
// of a wait on several events is: its cancellation slot fires while it waits. Returns false
// once no further receive can make progress.
bool receive_until_blocked(asio::io_context& io, MessageChannel& channel, const MemoryPipe& pipe,
                           std::vector<Outcome>& out) {
  for (;;) {
    asio::cancellation_signal abandon;
    std::optional<Received> received;
    asio::co_spawn(io, store(channel.receive_message(), received),
                   asio::bind_cancellation_slot(abandon.slot(), rethrow));
    run_ready(io);
    if (!received) {
      if (!pipe.reader_waiting()) std::abort();  // stuck without waiting for bytes
      abandon.emit(asio::cancellation_type::all);
      run_ready(io);
      if (!received) std::abort();  // the abandoned receive did not finish
      return true;
    }
    if (!record(std::move(*received), out)) return false;
  }
}

std::vector<Outcome> run(std::span<const std::uint8_t> stream,
                         const std::vector<std::size_t>& sizes, bool in_pieces) {
  asio::io_context& io = shared_io();
  auto pipe = std::make_shared<MemoryPipe>(io.get_executor());
  auto sink = std::make_shared<MemoryPipe>(io.get_executor());
  MessageChannel channel(std::make_unique<lumbrake::test_support::MemoryWriter>(sink),
                         std::make_unique<lumbrake::test_support::MemoryReader>(pipe));
  std::vector<Outcome> out;
  if (in_pieces) {
    for (std::size_t i = 0; !stream.empty(); ++i) {
      if (!receive_until_blocked(io, channel, *pipe, out)) return out;
      const std::size_t n = std::min(stream.size(), sizes[i % sizes.size()]);
      pipe->push(stream.first(n));
      stream = stream.subspan(n);
    }
  } else {
    pipe->push(stream);
    if (!sizes.empty()) pipe->set_read_sizes(sizes, sizes.back());
  }
  pipe->finish();
  while (receive_until_blocked(io, channel, *pipe, out)) {
  }
  return out;
}

// Runs `op` on the shared io_context, which has all it needs to finish it.
template <typename T>
T finish_now(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
                 rethrow);
  run_ready(io);
  if (!out) std::abort();  // waits for bytes of a stream that is all there and ended
  return std::move(*out);
}

// The stream, all there, received with the data of AddPath and PatchPath in parts; the
// messages carry their data again. Stops after the first error.
std::vector<Outcome> run_in_parts(std::span<const std::uint8_t> stream,
                                  const std::vector<std::size_t>& sizes) {
  asio::io_context& io = shared_io();
  auto pipe = std::make_shared<MemoryPipe>(io.get_executor());
  auto sink = std::make_shared<MemoryPipe>(io.get_executor());
  MessageChannel channel(std::make_unique<lumbrake::test_support::MemoryWriter>(sink),
                         std::make_unique<lumbrake::test_support::MemoryReader>(pipe));
  channel.stream_data_from(1);
  pipe->push(stream);
  pipe->set_read_sizes(sizes, sizes.back());
  pipe->finish();
  std::vector<Outcome> out;
  for (std::size_t piece = 0;; ++piece) {
    Received received = finish_now(io, channel.receive_message());
    if (!received || !received->has_value() || !channel.reading_data()) {
      // A message without data goes on; the end or an error stops.
      const bool more = record(std::move(received), out);
      if (!more || std::holds_alternative<std::string>(out.back())) return out;
      continue;
    }
    Message message = std::move(**received);
    std::vector<std::uint8_t> data;
    std::optional<std::uint8_t> percent;
    while (!percent) {
      std::vector<std::uint8_t> room(std::max<std::size_t>(8, sizes[piece++ % sizes.size()]));
      auto read = finish_now(io, channel.read_data(room));
      if (!read) {
        out.emplace_back("E:" + read.error().to_string());
        return out;
      }
      if (read->bytes == 0 && !read->percent_done) std::abort();  // no progress
      data.insert(data.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(read->bytes));
      percent = read->percent_done;
    }
    if (auto* add = std::get_if<lumbrake::msg::AddPath>(&message)) {
      add->data = lumbrake::MessageData(std::move(data));
      add->percent_done = *percent;
    } else {
      auto& patch = std::get<lumbrake::msg::PatchPath>(message);
      patch.diff.data = lumbrake::MessageData(std::move(data));
      patch.percent_done = *percent;
    }
    out.emplace_back(std::move(message));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool in_pieces = (data[0] & 1) != 0;
  const std::size_t count = std::min<std::size_t>((data[0] >> 1) & 0x0F, size - 1);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < count; ++i) sizes.push_back(std::size_t{data[1 + i]} + 1);
  if (sizes.empty()) sizes.push_back(1);
  const std::span<const std::uint8_t> stream(data + 1 + count, size - 1 - count);

  const std::vector<Outcome> whole = run(stream, {}, false);
  const std::vector<Outcome> cut = run(stream, sizes, in_pieces);
  if (whole != cut) std::abort();

  // A start of a data frame longer than the channel reads with it is refused in parts only.
  if (stream.size() >= MessageChannel::kDataHeadBytes) return 0;
  const std::vector<Outcome> parts = run_in_parts(stream, sizes);
  if (parts.size() > whole.size()) std::abort();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto* error = std::get_if<std::string>(&parts[i]);
    if (error != nullptr && !error->empty()) {
      const auto* whole_error = std::get_if<std::string>(&whole[i]);
      if (whole_error == nullptr || whole_error->empty()) std::abort();
    } else if (parts[i] != whole[i]) {
      std::abort();
    }
  }
  return 0;
}
