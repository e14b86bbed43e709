#include "protocol/quic_stream.h"

#include <string>
#include <utility>

namespace lumbrake::protocol {
namespace {

std::string kind_text(quic::QuicError::Kind kind) {
  switch (kind) {
    case quic::QuicError::Kind::Closed: return "QUIC connection closed";
    case quic::QuicError::Kind::TimedOut: return "QUIC idle or handshake timeout";
    case quic::QuicError::Kind::Io: return "QUIC socket error";
    case quic::QuicError::Kind::Stream: return "QUIC stream error";
    case quic::QuicError::Kind::Internal: break;
  }
  return "QUIC internal error";
}

class QuicStreamWriter final : public StreamWriter {
 public:
  explicit QuicStreamWriter(quic::SendStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    auto written = co_await stream_.write(data);
    if (!written) co_return from_quic(written.error());
    co_return *written;
  }

 private:
  quic::SendStream stream_;
};

class QuicStreamReader final : public StreamReader {
 public:
  explicit QuicStreamReader(quic::RecvStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_.read_some(buffer);
    if (!read) co_return from_quic(read.error());
    co_return *read;
  }

 private:
  quic::RecvStream stream_;
};

}  // namespace

ErrorChain from_quic(const quic::QuicError& error) {
  return ErrorChain::convert(error.message, {kind_text(error.kind)});
}

std::unique_ptr<StreamWriter> make_stream_writer(quic::SendStream stream) {
  return std::make_unique<QuicStreamWriter>(std::move(stream));
}

std::unique_ptr<StreamReader> make_stream_reader(quic::RecvStream stream) {
  return std::make_unique<QuicStreamReader>(std::move(stream));
}

ChannelStream make_channel_stream(quic::BidiStream stream) {
  return {make_stream_writer(std::move(stream.send)), make_stream_reader(std::move(stream.recv))};
}

}  // namespace lumbrake::protocol
