// QuicError: why a QUIC operation or a whole connection failed, and Result<T>, the value-or-
// QuicError type every fallible quic/ operation returns.
//
// A QuicError always has a readable message. When the failure is the end of the connection, it
// also says how the connection was closed: by which side, with a transport or an application
// CONNECTION_CLOSE, its code and reason phrase, or silently by the idle or handshake timeout.
//
// Thread safety: plain values; one thread at a time per object, const access from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tls13/alert.h"

namespace lumbrake::quic {

// A CONNECTION_CLOSE frame, sent or received.
struct ConnectionClose {
  enum class Type : std::uint8_t {
    Transport = 0,    // frame type 0x1c: a QUIC transport error code (0x100 + alert for TLS)
    Application = 1,  // frame type 0x1d: an application error code
  };
  Type type = Type::Transport;
  std::uint64_t code = 0;
  std::string reason;
  bool by_peer = false;  // true: the peer sent it; false: we did
};

struct QuicError {
  enum class Kind : std::uint8_t {
    Closed = 0,    // the connection ended with a CONNECTION_CLOSE (see `close`)
    TimedOut = 1,  // the idle timeout or the handshake timeout ended it silently
    Io = 2,        // a socket or address problem
    Stream = 3,    // the stream was reset or stopped by the peer, or used after finish
    Internal = 4,  // a local fault (callback failure, bad state, cancelled operation)
  };
  Kind kind = Kind::Internal;
  std::string message;
  std::optional<ConnectionClose> close;  // set when kind is Closed
};

// The text of a CONNECTION_CLOSE, e.g. "closed by peer: application error 0: client is done"
// or "closed locally: transport error 0x12a (CRYPTO_ERROR bad_certificate): Public Key Mismatch".
std::string describe_close(const ConnectionClose& close);

// A QuicError of kind Closed for `close`, with describe_close as its message.
QuicError closed_error(ConnectionClose close);

template <typename T>
using Result = lumbrake::Result<T, QuicError>;

}  // namespace lumbrake::quic
