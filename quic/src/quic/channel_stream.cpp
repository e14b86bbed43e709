#include "quic/channel_stream.h"

#include <string>
#include <utility>

namespace lumbrake::quic {
namespace {

std::string kind_text(QuicError::Kind kind) {
  switch (kind) {
    case QuicError::Kind::Closed:
      return "QUIC connection closed";
    case QuicError::Kind::TimedOut:
      return "QUIC idle or handshake timeout";
    case QuicError::Kind::Io:
      return "QUIC socket error";
    case QuicError::Kind::Stream:
      return "QUIC stream error";
    case QuicError::Kind::Internal:
      break;
  }
  return "QUIC internal error";
}

class QuicStreamWriter final : public StreamWriter {
 public:
  explicit QuicStreamWriter(SendStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<lumbrake::Result<std::size_t>> write_some(
      std::span<const std::uint8_t> data) override {
    auto written = co_await stream_.write(data);
    if (!written) co_return from_quic(written.error());
    co_return *written;
  }

 private:
  SendStream stream_;
};

class QuicStreamReader final : public StreamReader {
 public:
  explicit QuicStreamReader(RecvStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<lumbrake::Result<std::size_t>> read_some(
      std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_.read_some(buffer);
    if (!read) co_return from_quic(read.error());
    co_return *read;
  }
  bool readable() const override { return stream_.readable(); }

 private:
  RecvStream stream_;
};

}  // namespace

ErrorChain from_quic(const QuicError& error) {
  return ErrorChain::convert(error.message, {kind_text(error.kind)});
}

std::unique_ptr<StreamWriter> make_stream_writer(SendStream stream) {
  return std::make_unique<QuicStreamWriter>(std::move(stream));
}

std::unique_ptr<StreamReader> make_stream_reader(RecvStream stream) {
  return std::make_unique<QuicStreamReader>(std::move(stream));
}

ChannelStream make_channel_stream(BidiStream stream) {
  return {make_stream_writer(std::move(stream.send)), make_stream_reader(std::move(stream.recv))};
}

}  // namespace lumbrake::quic
