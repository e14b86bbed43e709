// The datagram size on a loopback path follows the loopback interface's MTU as the kernel has it;
// any other address gets none.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quic/datagram_size.h"

namespace lumbrake::quic {
namespace {

std::size_t loopback_mtu() {
  std::ifstream file("/sys/class/net/lo/mtu");
  std::size_t mtu = 0;
  file >> mtu;
  return mtu;
}

bool ipv6_loopback() {
  std::ifstream file("/proc/net/if_inet6");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("00000000000000000000000000000001", 0) == 0) return true;
  }
  return false;
}

struct Case {
  const char* address;
  std::optional<std::size_t> expected;
};

TEST(LoopbackDatagramSize, IsTheLoopbackMtuLessTheHeaders) {
  const std::size_t mtu = loopback_mtu();
  ASSERT_GT(mtu, 1500u);
  const std::size_t v4 = std::min<std::size_t>(mtu - 28, 65507);
  const std::size_t v6 = std::min<std::size_t>(mtu - 48, 65507);
  const std::vector<Case> cases = {
      {"127.0.0.1", v4},
      {"127.1.2.3", v4},
      {"::ffff:127.0.0.1", v4},  // an IPv4 peer on a dual-stack socket
      {"::1", ipv6_loopback() ? std::optional(v6) : std::nullopt},
      {"192.0.2.1", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"::ffff:192.0.2.1", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"0.0.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const asio::ip::udp::endpoint remote(asio::ip::make_address(c.address), 4433);
    EXPECT_EQ(loopback_datagram_size(remote), c.expected);
  }
}

}  // namespace
}  // namespace lumbrake::quic
