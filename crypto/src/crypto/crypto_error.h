// Error, Expected<T>: the error value of the crypto provider and the result type of every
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

// Expected<T>: a T or an Error. value() and error() must only be called on the matching state
// (checked: a mismatch aborts the process).
template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    check(true);
    return std::get<0>(state_);
  }
  const T& value() const& {
    check(true);
    return std::get<0>(state_);
  }
  T&& value() && {
    check(true);
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& {
    check(false);
    return std::get<1>(state_);
  }
  Error&& error() && {
    check(false);
    return std::get<1>(std::move(state_));
  }

 private:
  void check(bool want_value) const {
    if (has_value() != want_value) std::abort();
  }
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error)) {}  // NOLINT: implicit

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) std::abort();
  }

  const Error& error() const& {
    if (has_value()) std::abort();
    return *error_;
  }
  Error&& error() && {
    if (has_value()) std::abort();
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

}  // namespace lumbrake::crypto
