// The option parser of serve and script, and listen addresses.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/options.h"

namespace lumbrake::server {
namespace {

constexpr OptionSpec kSpecs[] = {
    {"release", true, false},
    {"previous", false, true},
    {"listen", false, false},
};

Result<CommandOptions> parse(std::vector<std::string_view> args) {
  return parse_options(args, kSpecs);
}

TEST(Options, TakesSeparateAndAttachedValuesAndRepeats) {
  auto parsed = parse({"--release", "r", "--previous=a", "x", "--previous", "b"});
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->value("release"), "r");
  EXPECT_EQ(parsed->values("previous"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parsed->value("listen"), std::nullopt);
  EXPECT_EQ(parsed->positional(), std::vector<std::string>{"x"});
}

TEST(Options, RefusesWhatItCannotTake) {
  const struct {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{"--release", "r", "--bogus", "1"}, "unknown option --bogus"},
      {{"--release"}, "--release needs a value"},
      {{"--release", "r", "--listen", "a", "--listen=b"}, "--listen given twice"},
      {{"--previous", "p"}, "--release is required"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().to_string(), c.message);
  }
}

TEST(ListenAddress, ReadsBothFamiliesAndRefusesTheRest) {
  auto v4 = parse_listen_address("127.0.0.1:4004");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address().to_string(), "127.0.0.1");
  EXPECT_EQ(v4->port(), 4004);
  auto v6 = parse_listen_address("[::]:0");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->address().is_v6());
  EXPECT_EQ(v6->port(), 0);
  for (const char* bad : {"", "4004", "::1:4004", "[::1]", "127.0.0.1:", "127.0.0.1:65536",
                          "127.0.0.1:4x", "localhost:4004", "[nope]:1"}) {
    auto r = parse_listen_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().to_string().find("bad listen address"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumbrake::server
