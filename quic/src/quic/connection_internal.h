// What the files behind ConnectionCore share (connection.cpp and connection_*.cpp): ngtcp2 time
// stamps and paths, the shapes of the errors a connection reports, and the ngtcp2 callback table
// (connection_callbacks.cpp). Internal to quic/; no public header includes it.
//
// Thread safety: stateless helpers.
#pragma once

#include "quic/connection.h"

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace lumbrake::quic {

// The largest datagram we build; ngtcp2 never asks for more than the path allows.
inline constexpr std::size_t kMaxDatagram = 65527;

// The largest DATAGRAM frame we take (transport parameter max_datagram_frame_size).
inline constexpr std::uint64_t kMaxDatagramFrame = 65535;

// The callbacks every connection hands to ngtcp2: trampolines that reach ConnectionCore's
// members through user_data.
const ngtcp2_callbacks& connection_callbacks();

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// ngtcp2 only reads through the addresses of a path; it points into the endpoints given.
inline ngtcp2_path make_path(const asio::ip::udp::endpoint& local,
                             const asio::ip::udp::endpoint& remote) {
  const auto make_addr = [](const asio::ip::udp::endpoint& endpoint) {
    ngtcp2_addr addr{};
    addr.addr = const_cast<ngtcp2_sockaddr*>(endpoint.data());
    addr.addrlen = static_cast<ngtcp2_socklen>(endpoint.size());
    return addr;
  };
  ngtcp2_path path{};
  path.local = make_addr(local);
  path.remote = make_addr(remote);
  return path;
}

inline QuicError make_error(QuicError::Kind kind, std::string message) {
  return QuicError{kind, std::move(message), std::nullopt};
}

// A failed ngtcp2 call: `what` we were doing and ngtcp2's words for `liberr`.
inline QuicError library_error(const std::string& what, int liberr) {
  return make_error(QuicError::Kind::Internal, what + ": " + ngtcp2_strerror(liberr));
}

inline QuicError cancelled_error() {
  return make_error(QuicError::Kind::Internal, "operation cancelled");
}

// A plain callback failure that means `error`; the trampoline gives ngtcp2 the error code.
inline ConnectionCore::CallbackError callback_error(QuicError error) {
  ConnectionCore::CallbackError failure;
  failure.error = std::move(error);
  return failure;
}

inline ConnectionCore::CallbackError crypto_error(const std::string& what,
                                                  const crypto::Error& error) {
  return callback_error(make_error(QuicError::Kind::Internal, what + ": " + error.message));
}

}  // namespace lumbrake::quic
