#include "protocol/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "common/asio.h"
#include "protocol/encoding.h"
#include "test_support/memory_stream.h"

namespace lumbrake {
namespace {

using test_support::MemoryDuplex;
using test_support::MemoryPipe;
using test_support::MemoryReader;
using test_support::MemoryWriter;
using Bytes = std::vector<std::uint8_t>;
using Received = Result<std::optional<Message>>;

constexpr const char* kDesynced = "Did not read any futher bytes! We are desynced!";

Bytes frame_of(const Message& m) {
  MessageEncoder encoder;
  const auto payload = encoder.encode(m);
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes length_header(std::uint64_t n) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  return out;
}

Message sample_manifest() {
  Manifest m;
  for (int i = 0; i < 40; ++i) {
    Digest d;
    d.bytes.fill(static_cast<std::uint8_t>(i * 7));
    m.entries[ManifestPath{"dir/file_" + std::to_string(i)}] =
        ManifestEntry{d, static_cast<std::uint64_t>(i) * 1000};
  }
  return msg::CurrentManifest{m};
}

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

void rethrow(const std::exception_ptr& e) {
  if (e) std::rethrow_exception(e);
}

class ChannelTest : public ::testing::Test {
 protected:
  // Runs `op` to completion on the test's io_context.
  template <typename T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io_, store(std::move(op), &out), rethrow);
    io_.restart();
    io_.run();
    EXPECT_TRUE(out.has_value()) << "the operation did not complete";
    return std::move(*out);
  }

  Received receive() { return run(channel_.receive_message()); }

  Message receive_message() {
    Received r = receive();
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r || !r->has_value()) {
      ADD_FAILURE() << "no message";
      return msg::Error{"no message"};
    }
    return std::move(**r);
  }

  std::string receive_error() {
    Received r = receive();
    EXPECT_FALSE(r);
    return r ? "no error" : r.error().to_string();
  }

  // Starts a receive and abandons it the way the patch run does: as the losing arm of a wait
  // on several events. The other arm wins as soon as the receive waits for more bytes.
  void receive_until_blocked_then_abandon() {
    using namespace asio::experimental::awaitable_operators;
    auto winner = run(channel_.receive_message() || incoming_->wait_for_blocked_reader());
    EXPECT_EQ(winner.index(), 1u) << "the receive finished instead of waiting";
  }

  asio::io_context io_;
  std::shared_ptr<MemoryPipe> incoming_ = std::make_shared<MemoryPipe>(io_.get_executor());
  std::shared_ptr<MemoryPipe> outgoing_ = std::make_shared<MemoryPipe>(io_.get_executor());
  MessageChannel channel_{std::make_unique<MemoryWriter>(outgoing_),
                          std::make_unique<MemoryReader>(incoming_)};
};

TEST_F(ChannelTest, PingGoesOutAsNineBytes) {
  ASSERT_TRUE(run(channel_.send_message(msg::Ping{})));
  EXPECT_EQ(outgoing_->unread(), (Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0x07}));
}

TEST_F(ChannelTest, PartialWritesAreRepeatedUntilTheFrameIsOut) {
  outgoing_->set_max_write(3);
  const Message m = sample_manifest();
  ASSERT_TRUE(run(channel_.send_message(m)));
  ASSERT_TRUE(run(channel_.send_message(msg::Pong{})));
  Bytes expected = frame_of(m);
  const Bytes pong = frame_of(msg::Pong{});
  expected.insert(expected.end(), pong.begin(), pong.end());
  EXPECT_EQ(outgoing_->unread(), expected);
}

TEST_F(ChannelTest, WriteErrorIsReturned) {
  outgoing_->fail_next_write(ErrorChain::message("connection reset"));
  Status s = run(channel_.send_message(msg::Ping{}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "connection reset");
}

TEST_F(ChannelTest, MessagesCrossADuplexStream) {
  MemoryDuplex duplex(io_.get_executor());
  MessageChannel client(duplex.a_writer(), duplex.a_reader());
  MessageChannel server(duplex.b_writer(), duplex.b_reader());
  const std::vector<Message> messages = {sample_manifest(), msg::Ping{},
                                         msg::AddPath{ManifestPath{"a/b"}, Bytes(1000, 0x5A), 10},
                                         msg::Error{"Unrecognized message"}};
  for (const Message& m : messages) ASSERT_TRUE(run(client.send_message(m)));
  for (const Message& m : messages) {
    Received r = run(server.receive_message());
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, m);
  }
  ASSERT_TRUE(run(server.send_message(msg::Pong{})));
  Received r = run(client.receive_message());
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, Message(msg::Pong{}));
}

TEST_F(ChannelTest, OneBytePerReadGivesTheSameMessage) {
  const Message m = sample_manifest();
  const Bytes frame = frame_of(m);
  incoming_->set_read_sizes({}, 1);
  incoming_->push(frame);
  EXPECT_EQ(receive_message(), m);
  // Every read asked for exactly the bytes still missing from its phase.
  const std::size_t body = frame.size() - 8;
  std::vector<std::size_t> expected;
  for (std::size_t missing = 8; missing > 0; --missing) expected.push_back(missing);
  for (std::size_t missing = body; missing > 0; --missing) expected.push_back(missing);
  EXPECT_EQ(incoming_->read_requests(), expected);
}

TEST_F(ChannelTest, TwoFramesInOneWriteAreSplit) {
  const Bytes ping = frame_of(msg::Ping{});
  const Bytes rm = frame_of(msg::RmPath{ManifestPath{"a"}, 50});
  Bytes both = ping;
  both.insert(both.end(), rm.begin(), rm.end());
  incoming_->push(both);

  EXPECT_EQ(receive_message(), Message(msg::Ping{}));
  EXPECT_EQ(incoming_->unread(), rm) << "the second frame must stay in the stream";
  EXPECT_EQ(incoming_->read_requests(), (std::vector<std::size_t>{8, 1}));

  EXPECT_EQ(receive_message(), Message(msg::RmPath{ManifestPath{"a"}, 50}));
  EXPECT_EQ(incoming_->read_requests(), (std::vector<std::size_t>{8, 1, 8, 4}));
  EXPECT_TRUE(incoming_->unread().empty());
}

TEST_F(ChannelTest, AbandonedInHeaderResumes) {
  const Message first = sample_manifest();
  const Bytes frame = frame_of(first);
  incoming_->push(std::span(frame).first(5));
  receive_until_blocked_then_abandon();

  incoming_->push(std::span(frame).subspan(5));
  incoming_->push(frame_of(msg::Pong{}));
  EXPECT_EQ(receive_message(), first);
  EXPECT_EQ(receive_message(), Message(msg::Pong{}));
}

TEST_F(ChannelTest, AbandonedInBodyResumes) {
  const Message first = msg::AddPath{ManifestPath{"x"}, Bytes(500, 0x33), 99};
  const Bytes frame = frame_of(first);
  const std::size_t half = 8 + (frame.size() - 8) / 2;
  incoming_->push(std::span(frame).first(half));
  receive_until_blocked_then_abandon();
  receive_until_blocked_then_abandon();  // abandoned twice at the same spot

  incoming_->push(std::span(frame).subspan(half));
  incoming_->push(frame_of(msg::Ping{}));
  EXPECT_EQ(receive_message(), first);
  EXPECT_EQ(receive_message(), Message(msg::Ping{}));
}

TEST_F(ChannelTest, FrameCompletedAfterCancellationIsKeptForTheNextCall) {
  // The receive waits on an empty stream; then the frame arrives and the cancellation comes
  // before the receive has run again. The frame must not be lost with the abandoned call.
  std::optional<Received> first;
  asio::cancellation_signal cancel;
  asio::co_spawn(io_, store(channel_.receive_message(), &first),
                 asio::bind_cancellation_slot(cancel.slot(), rethrow));
  io_.poll();
  ASSERT_FALSE(first.has_value());
  incoming_->push(frame_of(msg::Ping{}));
  cancel.emit(asio::cancellation_type::terminal);
  io_.run();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().to_string(), "Receive cancelled");

  EXPECT_EQ(receive_message(), Message(msg::Ping{}));
}

TEST_F(ChannelTest, ReceiveCancelledInsideAFrameSaysSoAndKeepsItsBytes) {
  const Bytes frame = frame_of(sample_manifest());
  incoming_->push(std::span(frame).first(20));
  std::optional<Received> first;
  asio::cancellation_signal cancel;
  asio::co_spawn(io_, store(channel_.receive_message(), &first),
                 asio::bind_cancellation_slot(cancel.slot(), rethrow));
  io_.poll();
  ASSERT_TRUE(incoming_->reader_waiting());
  cancel.emit(asio::cancellation_type::terminal);
  io_.run();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().to_string(), MessageChannel::kCancelled);

  incoming_->push(std::span(frame).subspan(20));
  EXPECT_EQ(receive_message(), sample_manifest());
}

TEST_F(ChannelTest, CleanEndBetweenFramesIsEndOfStream) {
  incoming_->push(frame_of(msg::Ping{}));
  incoming_->finish();
  EXPECT_EQ(receive_message(), Message(msg::Ping{}));
  Received r = receive();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->has_value());
}

TEST_F(ChannelTest, EndInsideHeaderIsEndOfStream) {
  const Bytes frame = frame_of(msg::Ping{});
  incoming_->push(std::span(frame).first(3));
  incoming_->finish();
  for (int call = 0; call < 2; ++call) {
    Received r = receive();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->has_value());
  }
}

TEST_F(ChannelTest, EndInsideBodyIsDesynced) {
  incoming_->push(length_header(10));
  incoming_->push(Bytes{1, 2, 3, 4});
  incoming_->finish();
  EXPECT_EQ(receive_error(), kDesynced);
}

TEST_F(ChannelTest, ReadErrorIsReturnedUnchanged) {
  const Bytes frame = frame_of(msg::Ping{});
  incoming_->push(std::span(frame).first(4));
  incoming_->fail_next_read(ErrorChain::message("stream reset by peer"));
  EXPECT_EQ(receive_error(), "stream reset by peer");
}

TEST_F(ChannelTest, ExtraPayloadByteIsRejectedAndTheNextFrameIsClean) {
  incoming_->push(length_header(2));
  incoming_->push(Bytes{0x07, 0x00});  // Ping and one byte too many
  incoming_->push(frame_of(msg::Pong{}));
  EXPECT_EQ(receive_error(), "Could not decode message: 1 bytes left over after the message");
  EXPECT_EQ(receive_message(), Message(msg::Pong{}));
}

TEST_F(ChannelTest, EmptyFrameIsReadThenFailsToDecode) {
  incoming_->push(length_header(0));
  incoming_->push(frame_of(msg::Pong{}));
  EXPECT_EQ(receive_error(), "Could not decode message: Message payload is truncated");
  EXPECT_EQ(incoming_->read_requests(), (std::vector<std::size_t>{8}));
  EXPECT_EQ(receive_message(), Message(msg::Pong{}));
}

TEST_F(ChannelTest, OversizedFrameIsRefused) {
  incoming_->push(length_header(MessageChannel::kMaxPayloadLength + 1));
  incoming_->push(Bytes(100, 0));
  EXPECT_EQ(receive_error(), "Frame of 68719476737 bytes exceeds the 64 GiB limit");
  EXPECT_EQ(incoming_->read_requests(), (std::vector<std::size_t>{8}));
}

TEST_F(ChannelTest, AChannelWithALowerLimitRefusesALargerFrame) {
  auto incoming = std::make_shared<MemoryPipe>(io_.get_executor());
  auto outgoing = std::make_shared<MemoryPipe>(io_.get_executor());
  MessageChannel limited(std::make_unique<MemoryWriter>(outgoing),
                         std::make_unique<MemoryReader>(incoming), 256 << 20);
  incoming->push(length_header((256 << 20) + 1));
  incoming->push(Bytes(100, 0));
  auto got = run(limited.receive_message());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "Frame of 268435457 bytes exceeds the 256 MiB limit");
}

TEST_F(ChannelTest, LargestFrameIsNotAllocatedAhead) {
  // A peer announcing the largest frame and sending almost nothing costs the first chunk.
  incoming_->push(length_header(MessageChannel::kMaxPayloadLength));
  incoming_->push(Bytes(100, 0));
  incoming_->finish();
  EXPECT_EQ(receive_error(), kDesynced);
  const auto& requests = incoming_->read_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1], MessageChannel::kFirstReceiveChunk);
}

TEST_F(ChannelTest, SlowLargeFrameGrowsWithWhatArrived) {
  // The peer announces the largest frame and sends it a few bytes per read: the room asked
  // for stays at the first chunk until that much has arrived.
  incoming_->set_read_sizes({}, 1000);
  incoming_->push(length_header(MessageChannel::kMaxPayloadLength));
  incoming_->push(Bytes(3 * MessageChannel::kFirstReceiveChunk, 0));
  incoming_->finish();
  EXPECT_EQ(receive_error(), kDesynced);
  const std::size_t sent = 8 + 3 * MessageChannel::kFirstReceiveChunk;
  std::size_t arrived = 8;  // the header
  std::size_t room_end = 8;
  const auto& requests = incoming_->read_requests();
  for (std::size_t i = 1; i < requests.size(); ++i) {
    if (arrived == room_end) {  // a new stretch of buffer: as much as has arrived
      EXPECT_EQ(requests[i], std::max(arrived, MessageChannel::kFirstReceiveChunk)) << i;
      room_end = arrived + requests[i];
    }
    EXPECT_EQ(requests[i], room_end - arrived) << i;
    arrived += std::min({requests[i], std::size_t{1000}, sent - arrived});
  }
  EXPECT_EQ(arrived, sent);
  EXPECT_LT(room_end, 2 * sent);
}

TEST_F(ChannelTest, LargeFrameArrivesInGrowingChunks) {
  Bytes data(3 * MessageChannel::kReceiveChunk + 5);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  const Message big = msg::AddPath{ManifestPath{"big"}, data, 1};  // packed raw: 1 byte each
  const Bytes frame = frame_of(big);
  incoming_->push(frame);
  incoming_->push(frame_of(msg::Ping{}));
  EXPECT_EQ(receive_message(), big);
  // Each body read asks for room doubling what has arrived, from the first chunk up to the
  // full chunk, and never past the frame.
  std::vector<std::size_t> expected{8};
  for (std::size_t arrived = 8; arrived < frame.size();) {
    const std::size_t room =
        std::clamp(arrived, MessageChannel::kFirstReceiveChunk, MessageChannel::kReceiveChunk);
    expected.push_back(std::min(room, frame.size() - arrived));
    arrived += expected.back();
  }
  EXPECT_EQ(incoming_->read_requests(), expected);
  EXPECT_EQ(receive_message(), Message(msg::Ping{}));
}

// Data held in memory, handed out the way a file source hands it out; counts its reads and can
// be told to fail or to give a short piece.
class VectorData final : public DataSource {
 public:
  explicit VectorData(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  asio::awaitable<Result<std::span<const std::uint8_t>>> read_at(std::uint64_t offset,
                                                                 std::size_t max) override {
    ++reads;
    if (fail_at && offset >= *fail_at) co_return ErrorChain::message("disk gone");
    std::size_t length = std::min<std::size_t>(max, bytes_.size() - offset);
    if (short_by != 0 && offset + length == bytes_.size()) length -= short_by;
    piece_.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(offset + length));
    co_return std::span<const std::uint8_t>(piece_);
  }
  int reads = 0;
  std::optional<std::uint64_t> fail_at;
  std::size_t short_by = 0;

 private:
  Bytes bytes_;
  Bytes piece_;  // a copy, so that a piece used after the next read would show
};

constexpr std::size_t kPiece = MessageChannel::kDataPiece;

Bytes pattern(std::size_t n, std::uint8_t low, std::uint8_t high, std::uint32_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<std::uint8_t>(low + (seed >> 24) % (high - low + 1u));
  }
  return out;
}

// Received data lies in the frame it came in (unless it was packed); a message that is kept
// while later frames arrive keeps its bytes, also when those frames go into storage that the
// channel took back from messages that are gone.
TEST_F(ChannelTest, ReceivedDataStaysIntactWhileLaterFramesArrive) {
  std::vector<Message> sent;
  const std::size_t sizes[] = {100'000, 300'000, 50'000, 2 * MessageChannel::kReceiveChunk + 3,
                               70'000,  100'000};
  std::uint32_t seed = 1;
  for (const std::size_t size : sizes) {
    const auto percent = static_cast<std::uint8_t>(sent.size());
    sent.push_back(msg::AddPath{ManifestPath{"add"}, pattern(size, 0, 255, seed++), percent});
    sent.push_back(msg::PatchPath{
        ManifestPath{"patch"}, Diff{DiffKind::VcDiff, pattern(size / 3, 0, 255, seed++)}, percent});
    sent.push_back(
        msg::AddPath{ManifestPath{"packed"}, pattern(size / 2, 10, 25, seed++), percent});
    sent.push_back(msg::Ping{});
  }
  for (const Message& m : sent) incoming_->push(frame_of(m));
  std::vector<std::pair<std::size_t, Message>> kept;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    Message m = receive_message();
    EXPECT_EQ(m, sent[i]) << i;
    if (i % 5 == 0) kept.emplace_back(i, std::move(m));  // the others go at once
  }
  for (const auto& [i, m] : kept) EXPECT_EQ(m, sent[i]) << i;
}

TEST_F(ChannelTest, DataSentInPiecesMakesTheSameFrameAsTheWholeMessage) {
  struct Case {
    const char* name;
    Bytes data;
    int reads;  // of the source: one per piece, plus the pieces read to find the range
  };
  Bytes late_wide = pattern(2 * kPiece + 1000, 0, 15, 1);  // base 16 until its last piece...
  late_wide.back() = 200;                                  // ...where it becomes raw
  Bytes zeros_then_one(kPiece + 7, 0);
  zeros_then_one[kPiece + 3] = 1;  // base 2 with an offset of 0
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"one byte", {7}, 1},
      {"two bytes", {0, 255}, 1},
      {"three bytes, base 16", {1, 2, 3}, 1},
      {"six bytes, offset form", {100, 101, 102, 100, 101, 102}, 1},
      {"random, settled by its first piece", pattern(3 * kPiece + 5, 0, 255, 2), 4},
      {"text-like, settled by its first piece", pattern(kPiece + 1, 10, 126, 3), 2},
      {"base 16 throughout, read twice", pattern(2 * kPiece + 11, 0, 15, 4), 6},
      {"base 16 until the last byte", late_wide, 6},
      {"zeros and a one, base 2", zeros_then_one, 4},
      {"narrow range high up, offset form", pattern(kPiece + 9, 200, 203, 5), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Message add_whole = msg::AddPath{ManifestPath{"dir/a"}, c.data, 42};
    const Message patch_whole =
        msg::PatchPath{ManifestPath{"b"}, Diff{DiffKind::VcDiff, c.data}, 99};
    VectorData add_data(c.data);
    VectorData patch_data(c.data);
    ASSERT_TRUE(run(
        channel_.send_message_with_data(msg::AddPath{ManifestPath{"dir/a"}, {}, 42}, add_data)));
    ASSERT_TRUE(run(channel_.send_message_with_data(
        msg::PatchPath{ManifestPath{"b"}, Diff{DiffKind::VcDiff, {}}, 99}, patch_data)));
    Bytes expected = frame_of(add_whole);
    const Bytes patch_frame = frame_of(patch_whole);
    expected.insert(expected.end(), patch_frame.begin(), patch_frame.end());
    EXPECT_EQ(outgoing_->unread(), expected);
    EXPECT_EQ(add_data.reads, c.reads);
    outgoing_->take_unread();
  }
}

TEST_F(ChannelTest, DataSourceFailuresEndTheSend) {
  VectorData failing(pattern(2 * kPiece, 0, 255, 6));
  failing.fail_at = kPiece;
  Status s = run(channel_.send_message_with_data(msg::AddPath{ManifestPath{"a"}, {}, 1}, failing));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "disk gone");

  VectorData short_piece(pattern(kPiece + 10, 0, 255, 7));
  short_piece.short_by = 4;
  s = run(channel_.send_message_with_data(msg::AddPath{ManifestPath{"a"}, {}, 1}, short_piece));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().to_string().find("gave 6 bytes"), std::string::npos) << s.error().to_string();
}

TEST_F(ChannelTest, OnlyAMessageWithoutDataTakesItsDataApart) {
  VectorData data(Bytes{1, 2, 3});
  for (const Message& m : {Message(msg::Ping{}), Message(msg::AddPath{ManifestPath{"a"}, {9}, 1}),
                           Message(msg::RmPath{ManifestPath{"a"}, 1})}) {
    EXPECT_FALSE(run(channel_.send_message_with_data(m, data)));
  }
  EXPECT_EQ(data.reads, 0);
  EXPECT_TRUE(outgoing_->unread().empty());
}


// ---------------------------------------------------------------------------------------------
// Frames received in parts: the message first, then its data a piece at a time.

using DataRead = Result<MessageChannel::DataPiece>;

// A message received in parts with its data read back into it, in pieces of `room` bytes.
struct InParts {
  Message message;
  std::vector<std::size_t> pieces;  // the size of each piece
};

class ChannelInPartsTest : public ChannelTest {
 protected:
  void SetUp() override { channel_.stream_data_from(1); }

  DataRead read_data(std::span<std::uint8_t> room) { return run(channel_.read_data(room)); }

  // Receives the next frame; an AddPath or PatchPath comes with its data read in parts.
  InParts receive_in_parts(std::size_t room_size) {
    InParts out{receive_message(), {}};
    auto* add = std::get_if<msg::AddPath>(&out.message);
    auto* patch = std::get_if<msg::PatchPath>(&out.message);
    if (add == nullptr && patch == nullptr) {
      EXPECT_FALSE(channel_.reading_data());
      return out;
    }
    EXPECT_TRUE(channel_.reading_data());
    EXPECT_TRUE(add == nullptr ? patch->diff.data.empty() : add->data.empty());
    const std::uint64_t size = channel_.data_size();
    Bytes data;
    Bytes room(room_size);
    for (;;) {
      DataRead piece = read_data(room);
      EXPECT_TRUE(piece) << piece.error().to_string();
      if (!piece) break;
      if (piece->percent_done) {
        (add != nullptr ? add->percent_done : patch->percent_done) = *piece->percent_done;
        break;
      }
      EXPECT_GT(piece->bytes, 0u);
      out.pieces.push_back(piece->bytes);
      data.insert(data.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(piece->bytes));
    }
    EXPECT_EQ(data.size(), size);
    EXPECT_FALSE(channel_.reading_data());
    (add != nullptr ? add->data : patch->diff.data) = MessageData(std::move(data));
    return out;
  }
};

// Data of every packing, received in parts from a stream that delivers it one byte at a time or
// in one go, into rooms of several sizes: the same messages as received whole, with the frames
// around them intact.
TEST_F(ChannelInPartsTest, GiveTheSameMessagesAsFramesReceivedWhole) {
  const std::vector<Bytes> datas = {
      {},
      {9},
      pattern(1000, 0, 255, 1),   // raw
      pattern(1001, 0, 15, 2),    // base 16
      pattern(999, 0, 5, 3),      // base 6
      pattern(1003, 0, 3, 4),     // base 4
      pattern(1005, 0, 2, 5),     // base 3
      Bytes(1007, 0),             // base 2
      pattern(1009, 100, 101, 6), // base 2 with an offset
      pattern(70'000, 0, 255, 7), // longer than what is read with the message
  };
  for (const std::size_t read_size : {std::size_t{1}, std::size_t{0}}) {
    for (const std::size_t room : {std::size_t{8}, std::size_t{13}, std::size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << "reads of " << read_size << ", room " << room);
      std::vector<Message> sent;
      for (const Bytes& data : datas) {
        sent.push_back(msg::AddPath{ManifestPath{"dir/a"}, data, 42});
        sent.push_back(msg::PatchPath{ManifestPath{"b"}, Diff{DiffKind::VcDiff, data}, 7});
        sent.push_back(msg::Ping{});
      }
      incoming_->set_read_sizes({}, read_size);
      for (const Message& m : sent) incoming_->push(frame_of(m));
      for (const Message& m : sent) {
        const InParts got = receive_in_parts(room);
        EXPECT_EQ(got.message, m);
        for (const std::size_t piece : got.pieces) EXPECT_LE(piece, room);
      }
    }
  }
}

// A read of the data abandoned while it waits for bytes loses nothing, also while it waits for
// the percent_done after the last data byte.
TEST_F(ChannelInPartsTest, AnAbandonedDataReadResumes) {
  using namespace asio::experimental::awaitable_operators;
  // Longer than what is read with the message: the first cut comes inside the data.
  const Message sent =
      msg::AddPath{ManifestPath{"f"}, pattern(3 * MessageChannel::kDataHeadBytes, 0, 15, 8), 77};
  const Bytes frame = frame_of(sent);
  for (const std::size_t cut : {MessageChannel::kDataHeadBytes + 1000, frame.size() - 1}) {
    SCOPED_TRACE(cut);
    incoming_->push(std::span(frame).first(cut));
    ASSERT_TRUE(std::holds_alternative<msg::AddPath>(receive_message()));
    Bytes data;
    Bytes room(64);
    for (;;) {
      auto next = run(channel_.read_data(room) || incoming_->wait_for_blocked_reader());
      if (next.index() == 1) break;
      const DataRead& piece = std::get<0>(next);
      ASSERT_TRUE(piece);
      ASSERT_FALSE(piece->percent_done);
      data.insert(data.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(piece->bytes));
    }
    incoming_->push(std::span(frame).subspan(cut));
    incoming_->push(frame_of(msg::Pong{}));
    for (;;) {
      const DataRead piece = read_data(room);
      ASSERT_TRUE(piece);
      if (piece->percent_done) {
        EXPECT_EQ(*piece->percent_done, 77);
        break;
      }
      data.insert(data.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(piece->bytes));
    }
    EXPECT_EQ(data, std::get<msg::AddPath>(sent).data);
    EXPECT_EQ(receive_message(), Message(msg::Pong{}));
  }
}

// Faults of a frame received in parts: each is an error, and the channel reads nothing after it.
TEST_F(ChannelInPartsTest, MalformedFramesAreDecodeErrors) {
  // A packed byte outside its base: base 16 packs two values a byte, so 0x10-0xFF are valid...
  // except in the last byte of an odd count, whose upper digit must be 0.
  Bytes bad_digit = frame_of(msg::AddPath{ManifestPath{"a"}, pattern(7, 0, 15, 9), 1});
  bad_digit[bad_digit.size() - 2] = 0x10;
  Bytes one_more = frame_of(msg::AddPath{ManifestPath{"a"}, pattern(100, 0, 255, 9), 1});
  one_more.push_back(0);
  one_more[0] += 1;
  Bytes one_less = frame_of(msg::PatchPath{ManifestPath{"a"}, Diff{DiffKind::FullData, pattern(100, 0, 255, 9)}, 1});
  one_less.pop_back();
  one_less[0] -= 1;
  Bytes bad_kind = frame_of(msg::PatchPath{ManifestPath{"a"}, Diff{DiffKind::FullData, {1, 2, 3}}, 1});
  bad_kind[8 + 3] = 2;  // variant, path length, "a", then the diff kind
  const std::string long_path(MessageChannel::kDataHeadBytes, 'p');
  const Bytes path_too_long = frame_of(msg::AddPath{ManifestPath{long_path}, {1, 2, 3}, 1});
  struct Case {
    const char* name;
    Bytes frame;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a digit outside the base", bad_digit,
       "Could not decode message: Packed byte 16 is out of range for base 16"},
      {"a byte left over", one_more, "Could not decode message: 1 bytes left over after the message"},
      {"a byte short", one_less, "Could not decode message: Message payload is truncated"},
      {"an invalid diff kind", bad_kind, "Could not decode message: Invalid diff kind 2"},
      {"a start longer than read with it", path_too_long,
       "Could not decode message: Message payload is truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageChannel channel(std::make_unique<MemoryWriter>(outgoing_),
                           std::make_unique<MemoryReader>(incoming_));
    channel.stream_data_from(1);
    incoming_->push(c.frame);
    incoming_->push(frame_of(msg::Ping{}));
    std::string error;
    Received received = run(channel.receive_message());
    if (!received) {
      error = received.error().to_string();
    } else {
      Bytes room(16);
      for (;;) {
        const DataRead piece = run(channel.read_data(room));
        if (!piece) {
          error = piece.error().to_string();
          break;
        }
        if (piece->percent_done) break;
      }
    }
    EXPECT_EQ(error, c.error);
    const Received after = run(channel.receive_message());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().to_string(), c.error);
    incoming_->take_unread();
  }
}

TEST_F(ChannelInPartsTest, TheStreamEndingInsideTheDataIsDesynced) {
  // Longer than what is read with the message, so that the end comes while the data is read.
  const Bytes frame = frame_of(
      msg::AddPath{ManifestPath{"a"}, pattern(MessageChannel::kDataHeadBytes + 3000, 0, 255, 10), 1});
  incoming_->push(std::span(frame).first(frame.size() - 10));
  incoming_->finish();
  ASSERT_TRUE(std::holds_alternative<msg::AddPath>(receive_message()));
  Bytes room(1 << 16);
  std::size_t received = 0;
  DataRead piece = read_data(room);
  for (; piece && !piece->percent_done; piece = read_data(room)) received += piece->bytes;
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().to_string(), kDesynced);
  EXPECT_EQ(received, MessageChannel::kDataHeadBytes + 3000 - 9);  // the last 10: 9 and the tail
}

// Below the size set, and for other messages, frames are received whole.
TEST_F(ChannelTest, FramesBelowTheSizeSetAreReceivedWhole) {
  const Message small = msg::AddPath{ManifestPath{"a"}, pattern(99, 0, 255, 11), 1};
  const Message large = msg::AddPath{ManifestPath{"a"}, pattern(200, 0, 255, 12), 2};
  channel_.stream_data_from(frame_of(small).size() - 8 + 1);
  incoming_->push(frame_of(small));
  incoming_->push(frame_of(sample_manifest()));
  incoming_->push(frame_of(large));
  EXPECT_EQ(receive_message(), small);
  EXPECT_FALSE(channel_.reading_data());
  EXPECT_EQ(receive_message(), sample_manifest());
  EXPECT_TRUE(std::holds_alternative<msg::AddPath>(receive_message()));
  EXPECT_TRUE(channel_.reading_data());
  EXPECT_EQ(channel_.data_size(), 200u);
  // The next frame is not read before the data.
  EXPECT_EQ(receive_error(), "The data of the frame being received is not read yet");
}

}  // namespace
}  // namespace lumbrake
