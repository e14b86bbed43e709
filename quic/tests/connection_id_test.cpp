// The connection IDs an endpoint issues: random bytes, or with a server ID the unencrypted form
// of the QUIC-LB draft, whose octets a load balancer reads.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <vector>

#include "quic/connection_id.h"

namespace lumbrake::quic {
namespace {

TEST(ConnectionIdTest, AServerIdStandsAtItsOctetBehindConfigRotationZero) {
  const crypto::Provider provider = crypto::make_crypto_provider();
  for (const int id : {0, 1, 7, 128, 255}) {
    SCOPED_TRACE(id);
    std::set<std::vector<std::uint8_t>> nonces;
    for (int i = 0; i < 64; ++i) {
      std::array<std::uint8_t, kConnectionIdLength> cid{};
      ASSERT_TRUE(fill_connection_id(cid, static_cast<std::uint8_t>(id), provider));
      EXPECT_EQ(cid[0] & 0xe0, 0);  // config rotation 0b000
      EXPECT_EQ(cid[kServerIdOffset], id);
      nonces.emplace(cid.begin() + kServerIdOffset + 1, cid.end());
    }
    EXPECT_EQ(nonces.size(), 64u) << "the nonces repeat";
  }
}

// Without a server ID every bit is random: over many IDs each bit of the first two octets is
// seen both set and clear. An ID too short for a server ID and a nonce stays random too.
TEST(ConnectionIdTest, WithoutAServerIdEveryBitIsRandom) {
  const crypto::Provider provider = crypto::make_crypto_provider();
  struct Case {
    std::size_t length;
    std::optional<std::uint8_t> server_id;
  };
  for (const Case& c : {Case{kConnectionIdLength, std::nullopt}, Case{5, std::uint8_t{0}}}) {
    SCOPED_TRACE(c.length);
    unsigned set = 0;
    unsigned clear = 0;
    for (int i = 0; i < 256; ++i) {
      std::vector<std::uint8_t> cid(c.length);
      ASSERT_TRUE(fill_connection_id(cid, c.server_id, provider));
      const unsigned first_two = (unsigned{cid[0]} << 8) | cid[1];
      set |= first_two;
      clear |= ~first_two & 0xffffu;
    }
    EXPECT_EQ(set, 0xffffu);
    EXPECT_EQ(clear, 0xffffu);
  }
}

}  // namespace
}  // namespace lumbrake::quic
