// Feeds an arbitrary byte stream to the frame reader and checks that how the stream is cut up
// does not matter: the sequence of outcomes (messages, decode errors, end of stream, fatal
// errors) must equal that of a reader that gets the whole stream at once.
//
// Input: byte 0 picks the mode (bit 0) and the number of sizes (bits 1..4); then that many
// bytes of sizes (each 1..256); the rest is the stream.
//   mode 0: the stream is all there; each read delivers at most the next size.
//   mode 1: the stream arrives in pieces of those sizes; before each piece, receives run until
//           one waits for more bytes and is abandoned (the losing arm of a wait), then resumed.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/asio.h"
#include "common/network/channel.h"
#include "test_support/memory_stream.h"

namespace {

using lumbrake::Message;
using lumbrake::MessageChannel;
using lumbrake::test_support::MemoryPipe;

// A message, or the text of an error, or end of stream (the empty string).
using Outcome = std::variant<Message, std::string>;

// Records one receive; false when no further receive can make progress.
bool record(lumbrake::Result<std::optional<Message>> r, std::vector<Outcome>& out) {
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

asio::awaitable<void> receive_all(MessageChannel& channel, std::vector<Outcome>& out) {
  while (record(co_await channel.receive_message(), out)) {
  }
}

// Receives until a receive waits for more bytes and is abandoned; false once finished.
asio::awaitable<bool> receive_until_blocked(MessageChannel& channel, MemoryPipe& pipe,
                                            std::vector<Outcome>& out) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto r = co_await (channel.receive_message() || pipe.wait_for_blocked_reader());
    if (r.index() == 1) co_return true;
    if (!record(std::move(std::get<0>(r)), out)) co_return false;
  }
}

asio::awaitable<void> deliver_in_pieces(MessageChannel& channel, MemoryPipe& pipe,
                                        std::span<const std::uint8_t> stream,
                                        const std::vector<std::size_t>& sizes,
                                        std::vector<Outcome>& out) {
  for (std::size_t i = 0; !stream.empty(); ++i) {
    if (!co_await receive_until_blocked(channel, pipe, out)) co_return;
    const std::size_t n = std::min(stream.size(), sizes[i % sizes.size()]);
    pipe.push(stream.first(n));
    stream = stream.subspan(n);
  }
  pipe.finish();
  co_await receive_all(channel, out);
}

void rethrow(const std::exception_ptr& e) {
  if (e) std::rethrow_exception(e);
}

std::vector<Outcome> run(std::span<const std::uint8_t> stream, const std::vector<std::size_t>& sizes,
                         bool in_pieces) {
  asio::io_context io;
  auto pipe = std::make_shared<MemoryPipe>(io.get_executor());
  auto sink = std::make_shared<MemoryPipe>(io.get_executor());
  MessageChannel channel(std::make_unique<lumbrake::test_support::MemoryWriter>(sink),
                         std::make_unique<lumbrake::test_support::MemoryReader>(pipe));
  std::vector<Outcome> out;
  if (in_pieces) {
    asio::co_spawn(io, deliver_in_pieces(channel, *pipe, stream, sizes, out), rethrow);
  } else {
    pipe->push(stream);
    pipe->finish();
    if (!sizes.empty()) pipe->set_read_sizes(sizes, sizes.back());
    asio::co_spawn(io, receive_all(channel, out), rethrow);
  }
  io.run();
  return out;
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
  return 0;
}
