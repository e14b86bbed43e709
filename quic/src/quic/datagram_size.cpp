/*
 * Asks the kernel for a route's MTU through a short-lived UDP socket and turns it into a payload
 * size by subtracting headers. The loopback variant only filters addresses, then delegates to the
 * general one; no state is kept between calls.
 */
#include "quic/datagram_size.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace lumbrake::quic {

namespace {

constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;

// The kernel's MTU for the route to `remote`, read from a socket connected to it (connecting a
// UDP socket sends nothing).
std::optional<std::size_t> route_mtu(const asio::ip::udp::endpoint& remote) {
  const bool v4 = remote.address().is_v4();
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int mtu = 0;
  socklen_t length = sizeof(mtu);
  // IP_MTU can be read only from a connected socket, so connect comes first. Holding the outcome
  // in a flag lets the descriptor be closed on failure too.
  const bool known = ::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) == 0 &&
                     ::getsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU, &mtu,
                                  &length) == 0 &&
                     mtu > 0;
  ::close(fd);
  if (!known) return std::nullopt;
  return static_cast<std::size_t>(mtu);
}

}  // namespace

std::optional<std::size_t> route_datagram_size(const asio::ip::udp::endpoint& remote) {
  asio::ip::udp::endpoint target = remote;
  if (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()) {
    // A dual-stack socket sees IPv4 peers as mapped addresses; their packets are IPv4.
    target.address(asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()));
  }
  const auto mtu = route_mtu(target);
  const std::size_t headers = kUdpHeader + (target.address().is_v4() ? kIpv4Header : kIpv6Header);
  // Rejecting an MTU no larger than the headers keeps the unsigned subtraction below from
  // wrapping.
  if (!mtu || *mtu <= headers) return std::nullopt;
  // With an MTU of 65,536, IPv4 leaves 65,508, capped to 65,507; IPv6 leaves 65,488, unchanged.
  return std::min(*mtu - headers, kMaxLoopbackDatagram);
}

std::optional<std::size_t> loopback_datagram_size(const asio::ip::udp::endpoint& remote) {
  const asio::ip::address address = remote.address();
  // For IPv6, is_loopback() matches only ::1, so a mapped address is unwrapped and tested as IPv4.
  const bool loopback =
      address.is_loopback() ||
      (address.is_v6() && address.to_v6().is_v4_mapped() &&
       asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback());
  if (!loopback) return std::nullopt;
  return route_datagram_size(remote);
}

}  // namespace lumbrake::quic
