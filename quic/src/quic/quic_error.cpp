#include "quic/quic_error.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

namespace lumbrake::quic {
namespace {

// RFC 9000 section 20.1.
constexpr std::array<std::string_view, 17> kTransportErrorNames = {
    "NO_ERROR",
    "INTERNAL_ERROR",
    "CONNECTION_REFUSED",
    "FLOW_CONTROL_ERROR",
    "STREAM_LIMIT_ERROR",
    "STREAM_STATE_ERROR",
    "FINAL_SIZE_ERROR",
    "FRAME_ENCODING_ERROR",
    "TRANSPORT_PARAMETER_ERROR",
    "CONNECTION_ID_LIMIT_ERROR",
    "PROTOCOL_VIOLATION",
    "INVALID_TOKEN",
    "APPLICATION_ERROR",
    "CRYPTO_BUFFER_EXCEEDED",
    "KEY_UPDATE_ERROR",
    "AEAD_LIMIT_REACHED",
    "NO_VIABLE_PATH",
};

std::string transport_code_name(std::uint64_t code) {
  if (code < kTransportErrorNames.size()) return std::string(kTransportErrorNames[code]);
  if (code >= 0x100 && code <= 0x1ff) {
    auto alert = static_cast<tls13::Alert>(code - 0x100);
    return "CRYPTO_ERROR " + std::string(tls13::alert_name(alert));
  }
  return "unknown";
}

std::string hex(std::uint64_t value) {
  std::array<char, 24> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "0x%llx", static_cast<unsigned long long>(value));
  return buffer.data();
}

}  // namespace

std::string describe_close(const ConnectionClose& close) {
  std::string text = close.by_peer ? "closed by peer: " : "closed locally: ";
  if (close.type == ConnectionClose::Type::Application) {
    text += "application error " + std::to_string(close.code);
  } else {
    text += "transport error " + hex(close.code) + " (" + transport_code_name(close.code) + ")";
  }
  if (!close.reason.empty()) text += ": " + close.reason;
  return text;
}

QuicError closed_error(ConnectionClose close) {
  QuicError error{QuicError::Kind::Closed, describe_close(close), std::nullopt};
  error.close = std::move(close);
  return error;
}

}  // namespace lumbrake::quic
