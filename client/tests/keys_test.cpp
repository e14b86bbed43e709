#include "client/config/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "case_name.h"

#include <string>

#include "test_vectors.h"

namespace lumbrake::client {
namespace {

using test_support::bytes_from_hex;

struct PointCase {
  std::string name;
  std::string hex;
  bool valid;
};

class Ed25519PointTest : public ::testing::TestWithParam<PointCase> {};

TEST_P(Ed25519PointTest, DecodesOnlyCurvePoints) {
  EXPECT_EQ(is_ed25519_point(bytes_from_hex(GetParam().hex)), GetParam().valid);
}

// The invalid encodings were found by evaluating the decoding of RFC 8032, 5.1.3 by hand
// (Python big integers): y = 2 gives a non-square x^2; y = p and y = 2^255 - 1 are not
// reduced; y = 1 and y = p - 1 give x = 0, which has no negative form.
INSTANTIATE_TEST_SUITE_P(
    Rfc8032, Ed25519PointTest,
    ::testing::Values(
        PointCase{"Test1Public", std::string(test_support::kRfc8032Test1.public_hex), true},
        PointCase{"Test2Public", std::string(test_support::kRfc8032Test2.public_hex), true},
        PointCase{"Test3Public", std::string(test_support::kRfc8032Test3.public_hex), true},
        PointCase{"AllZeros", std::string(64, '0'), true},
        PointCase{"YIsOne", "01" + std::string(62, '0'), true},
        PointCase{"YIsPMinusOne",
                  "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        PointCase{"YIsTwoNotOnCurve", "02" + std::string(62, '0'), false},
        PointCase{"YIsSevenNotOnCurve", "07" + std::string(62, '0'), false},
        PointCase{"YEqualsP", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                  false},
        PointCase{"YAboveP", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                  false},
        PointCase{"XZeroWithSignBit",
                  "0100000000000000000000000000000000000000000000000000000000000080", false},
        PointCase{"YMinusOneWithSignBit",
                  "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false}),
    test_support::CaseName());

class SeedDerivationTest : public ::testing::TestWithParam<test_support::Rfc8032KeyPair> {};

TEST_P(SeedDerivationTest, PublicKeyMatchesRfc8032) {
  const auto seed = bytes_from_hex(GetParam().secret_hex);
  Result<ClientSecretKey> key = ClientSecretKey::from_seed(seed);
  ASSERT_TRUE(key.has_value()) << key.error().to_string();
  EXPECT_EQ(key->public_key(), bytes_from_hex(GetParam().public_hex));
  Result<ClientSecretKey::Seed> back = key->seed();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, seed);
}

INSTANTIATE_TEST_SUITE_P(Rfc8032, SeedDerivationTest,
                         ::testing::Values(test_support::kRfc8032Test1, test_support::kRfc8032Test2,
                                           test_support::kRfc8032Test3));

TEST(ClientSecretKeyTest, GeneratedKeysDifferAndAreEqualToThemselves) {
  Result<ClientSecretKey> a = ClientSecretKey::generate();
  Result<ClientSecretKey> b = ClientSecretKey::generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a->seed(), *b->seed());
  EXPECT_FALSE(*a == *b);
  Result<ClientSecretKey> a_again = ClientSecretKey::from_seed(*a->seed());
  ASSERT_TRUE(a_again.has_value());
  EXPECT_TRUE(*a == *a_again);
  EXPECT_EQ(a->public_key(), a_again->public_key());
}

TEST(ClientSecretKeyTest, PrintingShowsOnlyThePublicKey) {
  Result<ClientSecretKey> key =
      ClientSecretKey::from_seed(bytes_from_hex(test_support::kRfc8032Test1.secret_hex));
  ASSERT_TRUE(key.has_value());
  const std::string printed = ::testing::PrintToString(*key);
  EXPECT_EQ(printed, "ClientSecretKey(public key " +
                         std::string(test_support::kRfc8032Test1.public_hex) + ")");
  EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("9d61b19d")));
}

}  // namespace
}  // namespace lumbrake::client
