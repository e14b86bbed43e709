// The QUIC side of the message channel: the stream halves of quic/ as the channel's
// StreamWriter and StreamReader, and from_quic, the one conversion of a QuicError into an
// ErrorChain.
//
// Thread safety: an adapter is used by one task at a time, like the stream half it wraps;
// from_quic is a pure function.
#pragma once

#include <memory>

#include "common/error.h"
#include "protocol/stream.h"
#include "quic/stream.h"

namespace lumbrake::quic {

// The two halves of a patch stream, as the message channel takes them.
struct ChannelStream {
  std::unique_ptr<StreamWriter> send;
  std::unique_ptr<StreamReader> receive;
};

// `error` as an ErrorChain: its message stays the outermost text (for a closed connection it
// already names the side, the frame type, the code and the reason); the kind of failure follows
// as the cause, e.g. "QUIC connection closed".
ErrorChain from_quic(const QuicError& error);

// Adapters of the stream halves to the channel's interfaces; their errors come from from_quic.
std::unique_ptr<StreamWriter> make_stream_writer(SendStream stream);
std::unique_ptr<StreamReader> make_stream_reader(RecvStream stream);
ChannelStream make_channel_stream(BidiStream stream);

}  // namespace lumbrake::quic
