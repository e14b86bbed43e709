// Error, Result<T>: the error value of the crypto provider and the result type of every
// fallible operation in it. ByteView and Bytes are the byte types used throughout.
//
// Thread safety: plain values; one thread at a time per object, const access from any thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace lumbrake::crypto {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// What went wrong, in the terms a TLS or QUIC implementation acts on.
enum class ErrorKind : std::uint8_t {
  General,           // an internal fault or a refused request ("packet number too long")
  InvalidKeyShare,   // the peer's key share is unusable (peer misbehaviour)
  EncryptError,      // sealing a packet or record failed
  DecryptError,      // opening failed: short input or wrong tag
  InvalidSignature,  // a signature does not verify or is malformed
  RandomFailure,     // the operating system's random source failed
  InvalidKey,        // a key or key document is unusable
  Other,             // anything else, wrapped for the TLS implementation
};

std::string_view to_string(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::General;
  std::string message;
};

// Result<T>: a T or an Error (see common/result.h).
template <typename T>
using Result = lumbrake::Result<T, Error>;

}  // namespace lumbrake::crypto
