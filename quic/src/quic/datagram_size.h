// How large our UDP datagrams may be on a path. Elsewhere than on loopback ngtcp2 starts at
// 1,200 bytes and finds up to 1,452 by path MTU discovery; on loopback the path is this
// machine's loopback interface, whose MTU the kernel knows exactly, so a server's datagrams take
// that size from the start.
//
// Thread safety: stateless.
#pragma once

#include <cstddef>
#include <optional>

#include "common/asio.h"

namespace lumbrake::quic {

// ngtcp2's largest datagram elsewhere: its default, and the largest size its path MTU
// discovery tries.
inline constexpr std::size_t kNetworkDatagram = 1452;

// The largest UDP payload one IPv4 packet carries (65,535 less 20 for IP and 8 for UDP); also
// the most one send with segmentation offload takes.
inline constexpr std::size_t kMaxLoopbackDatagram = 65507;

// For a loopback address (127.0.0.0/8, ::1, or 127.x.y.z mapped into IPv6): the MTU the kernel
// reports for the route to it, less the IP and UDP headers, at most kMaxLoopbackDatagram.
// Nothing for any other address, or when the kernel does not say.
std::optional<std::size_t> loopback_datagram_size(const asio::ip::udp::endpoint& remote);

}  // namespace lumbrake::quic
