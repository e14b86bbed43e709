// How large our UDP datagrams may be on a path: at most what the interface of the route to the
// peer takes, which is where path MTU discovery (path_mtu.h) stops. On loopback the path is this
// machine's loopback interface, whose MTU the kernel knows exactly, so a server's datagrams take
// that size from the start.
//
// Thread safety: stateless.
#pragma once

#include <cstddef>
#include <optional>

#include "common/asio.h"

namespace lumbrake::quic {

// The datagram size taken for a path whose interface's MTU the kernel does not tell (1,500 less
// the headers of IPv6 and UDP, and some to spare for a tunnel).
inline constexpr std::size_t kNetworkDatagram = 1452;

// The largest UDP payload one IPv4 packet carries (65,535 less 20 for IP and 8 for UDP); also
// the most one send with segmentation offload takes.
inline constexpr std::size_t kMaxLoopbackDatagram = 65507;

// The MTU the kernel reports for the route to `remote` (an IPv4-mapped address counts as IPv4),
// less the IP and UDP headers, at most kMaxLoopbackDatagram; nothing when the kernel does not say.
std::optional<std::size_t> route_datagram_size(const asio::ip::udp::endpoint& remote);

// For a loopback address (127.0.0.0/8, ::1, or 127.x.y.z mapped into IPv6): the MTU the kernel
// reports for the route to it, less the IP and UDP headers, at most kMaxLoopbackDatagram.
// Nothing for any other address, or when the kernel does not say.
std::optional<std::size_t> loopback_datagram_size(const asio::ip::udp::endpoint& remote);

}  // namespace lumbrake::quic
