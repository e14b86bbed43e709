/*
 * Checks how the launcher's TOML configuration is decoded, encoded, read from disk and written
 * back. Many cases start from one valid text and change a single piece of it, so a failure points
 * at that piece. One parameterised suite holds texts that must load, another holds texts that must
 * fail with a given message. The remaining tests work on files in temporary directories, or turn a
 * config into text and back and compare the two.
 */
#include "client/config/config.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "case_name.h"

#include <regex>
#include <string>

#include "test_support/temp_dir.h"
#include "test_vectors.h"

namespace lumbrake::client {
namespace {

using lumbrake::test_support::TempDir;
using test_support::bytes_from_hex;
using test_support::kRfc8032Test1;
using test_support::kRfc8032Test2;
using test_support::toml_array_from_hex;
using test_support::valid_config_text;
using ::testing::HasSubstr;

// valid_config_text() with the first occurrence of `from` replaced by `to`.
std::string config_with(std::string_view from, std::string_view to) {
  // A piece that is not in the text throws. Without that, a case whose search text no longer fits
  // would quietly test the unchanged valid config.
  std::string text = valid_config_text();
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::invalid_argument(std::string(from));
  return text.replace(at, from.size(), to);
}

TEST(DecodeConfigTest, ReadsEveryKeyAndDerivesTheClientPublicKey) {
  Result<LauncherConfig> config = decode_config(valid_config_text());
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->install_path, "/srv/game");
  EXPECT_EQ(config->patcher_url, "https://patcher.example.invalid/fixme/lumbrake-client");
  const ClientConfig& net = config->net_config;
  EXPECT_EQ(net.server_public_key, bytes_from_hex(kRfc8032Test2.public_hex));
  EXPECT_EQ(net.server_hostname, "patch.example.org");
  EXPECT_TRUE(net.ipv6);
  EXPECT_EQ(net.server_port, 4433);
  // The file format has a field for the secret key but none for its public half, so this value
  // must come from the derivation. The RFC 8032 test vector supplies both sides.
  EXPECT_EQ(net.client_secret_key.public_key(), bytes_from_hex(kRfc8032Test1.public_hex));
}

// One config text that must decode; `name` becomes the last part of the test's name.
struct AcceptCase {
  std::string name;
  std::string text;
};

class DecodeAcceptTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(DecodeAcceptTest, Loads) {
  // Success alone is checked here; the values read are the business of the test above.
  Result<LauncherConfig> config = decode_config(GetParam().text);
  EXPECT_TRUE(config.has_value()) << config.error().to_string();
}

// The limits of what is tolerated: unknown keys are ignored in the root and in the table, both
// ends of the port range count as valid, and the install directory need not exist. Key order is
// free, and `net_config` may be an inline table. In that last case 64 hex digits make 32 array
// elements, so a run of '7' gives 0x77, or 119, in each.
INSTANTIATE_TEST_SUITE_P(
    Edges, DecodeAcceptTest,
    ::testing::Values(
        AcceptCase{"ExtraRootKey", config_with("[net_config]", "colour = \"red\"\n[net_config]")},
        AcceptCase{"ExtraNetKey", config_with("ipv6 = true", "ipv6 = true\nretries = 3")},
        AcceptCase{"PortZero", config_with("server_port = 4433", "server_port = 0")},
        AcceptCase{"PortMax", config_with("server_port = 4433", "server_port = 65535")},
        AcceptCase{"ServerKeyAllZeros", config_with(toml_array_from_hex(kRfc8032Test2.public_hex),
                                                    toml_array_from_hex(std::string(64, '0')))},
        AcceptCase{"MissingInstallDirectory",
                   config_with("/srv/game", "/no/such/directory/anywhere")},
        AcceptCase{"OtherKeyOrderAndInlineTable",
                   "patcher_url = \"u\"\ninstall_path = \"p\"\nnet_config = { server_port = 1, "
                   "ipv6 = false, server_hostname = \"h\", server_public_key = " +
                       toml_array_from_hex(std::string(64, '0')) + ", client_secret_key = " +
                       toml_array_from_hex(std::string(64, '7')) + " }\n"}),
    test_support::CaseName());

struct RejectCase {
  std::string name;
  std::string text;
  // Matched as a substring, so a case can leave out the parts of the message that do not matter to
  // it.
  std::string message_part;  // expected in the error's message
};

class DecodeRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(DecodeRejectTest, FailsWithTheReason) {
  Result<LauncherConfig> config = decode_config(GetParam().text);
  // Has to stop the test here, because error() may not be read from a result that holds a config.
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error().to_string(), HasSubstr(GetParam().message_part));
}

// Builds a TOML array of zeros whose last element is `last`: a count of 3 with "256" gives [0, 0,
// 256]. The loop writes count - 1 zeros, and comparing i + 1 with count avoids an unsigned wrap
// when count is 0. The last element is written in any case, so the shortest result has one
// element.
std::string key_with_elements(std::size_t count, std::string_view last) {
  std::string out = "[";
  for (std::size_t i = 0; i + 1 < count; ++i) out += "0, ";
  return out + std::string(last) + "]";
}

// Serves as search text for config_with, so it must match the array in the valid config character
// for character.
const std::string kServerKey = toml_array_from_hex(kRfc8032Test2.public_hex);

INSTANTIATE_TEST_SUITE_P(
    Edges, DecodeRejectTest,
    ::testing::Values(
        RejectCase{"MissingIpv6", config_with("ipv6 = true\n", ""), "missing field `ipv6`"},
        RejectCase{"MissingNetConfig", "install_path = \"a\"\npatcher_url = \"b\"\n",
                   "missing field `net_config`"},
        RejectCase{"MissingInstallPath", config_with("install_path = \"/srv/game\"\n", ""),
                   "missing field `install_path`"},
        RejectCase{"MissingClientKey", config_with("client_secret_key", "other_key"),
                   "missing field `client_secret_key`"},
        RejectCase{"Port65536", config_with("server_port = 4433", "server_port = 65536"),
                   "65536 is not a port number from 0 to 65535"},
        RejectCase{"PortNegative", config_with("server_port = 4433", "server_port = -1"),
                   "-1 is not a port number from 0 to 65535"},
        RejectCase{"PortAsString", config_with("server_port = 4433", "server_port = \"4433\""),
                   "invalid type for `server_port`: found a string, expected an integer"},
        RejectCase{"Ipv6AsString", config_with("ipv6 = true", "ipv6 = \"yes\""),
                   "invalid type for `ipv6`: found a string, expected a boolean"},
        RejectCase{"NetConfigNotTable", "net_config = 1\ninstall_path = \"a\"\npatcher_url = \"b\"",
                   "invalid type for `net_config`: found an integer, expected a table"},
        RejectCase{"ServerKey31Elements", config_with(kServerKey, key_with_elements(31, "0")),
                   "found 31 elements, expected exactly 32 integers from 0 to 255"},
        RejectCase{"ServerKey33Elements", config_with(kServerKey, key_with_elements(33, "0")),
                   "found 33 elements"},
        RejectCase{"ServerKeyElement256", config_with(kServerKey, key_with_elements(32, "256")),
                   "invalid value for `server_public_key[31]`: 256 is not an integer from 0 "
                   "to 255"},
        RejectCase{"ServerKeyElementNegative", config_with(kServerKey, key_with_elements(32, "-1")),
                   "-1 is not an integer from 0 to 255"},
        RejectCase{"ServerKeyElementString",
                   config_with(kServerKey, key_with_elements(32, "\"0\"")),
                   "invalid type for `server_public_key[31]`: found a string"},
        RejectCase{"ServerKeyNotAPoint",
                   config_with(kServerKey, toml_array_from_hex("02" + std::string(62, '0'))),
                   "invalid value for `server_public_key`: not a valid Ed25519 public key"},
        RejectCase{
            "ClientKey31Elements",
            config_with(toml_array_from_hex(kRfc8032Test1.secret_hex), key_with_elements(31, "0")),
            "invalid value for `client_secret_key`: found 31 elements"},
        RejectCase{"DuplicateKey", config_with("ipv6 = true", "ipv6 = true\nipv6 = false"),
                   "redefine"},
        RejectCase{"SyntaxError", config_with("ipv6 = true", "ipv6 = tru"), "line 7"}),
    test_support::CaseName());

TEST(ReadConfigTest, RefusesBytesThatAreNotUtf8) {
  TempDir dir;
  // 0xe9 opens a three-byte UTF-8 sequence, but the closing quote follows it, so the sequence is
  // broken.
  lumbrake::test_support::write_file(dir / "c.toml", config_with("/srv/game", "/srv/caf\xe9"));
  Result<LauncherConfig> config = read_config(dir / "c.toml");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().outermost(), "stream did not contain valid UTF-8");
}

TEST(ReadConfigTest, MissingFileGivesTheSystemError) {
  TempDir dir;
  Result<LauncherConfig> config = read_config(dir / "absent.toml");
  ASSERT_FALSE(config.has_value());
  // Error 2 is ENOENT; the text and the number together are what the user sees as the reason.
  EXPECT_EQ(config.error().outermost(), "No such file or directory (os error 2)");
}

// A file over the limit is refused, also one that never ends by itself; one at the limit is
// read (a line of '#' is a TOML comment, so without the limit the big file would load).
TEST(ReadConfigTest, RefusesFilesOverOneMebibyte) {
  TempDir dir;
  // The lengths add up to the limit exactly: the config text, one '#', and a filler of limit -
  // text - 1 characters. One byte more would have to be refused.
  lumbrake::test_support::write_file(
      dir / "at-limit.toml",
      std::string(valid_config_text()) + "#" +
          std::string(kMaxConfigFileSize - valid_config_text().size() - 1, '#'));
  EXPECT_TRUE(read_config(dir / "at-limit.toml").has_value());
  lumbrake::test_support::write_file(
      dir / "big.toml", std::string(valid_config_text()) + std::string(kMaxConfigFileSize, '#'));
  // A device such as /dev/zero reports no useful size, so the limit must hold while the bytes are
  // being read and cannot rest on a size asked for beforehand.
  for (const std::filesystem::path& path : {dir / "big.toml", std::filesystem::path("/dev/zero")}) {
    Result<LauncherConfig> config = read_config(path);
    ASSERT_FALSE(config.has_value()) << path;
    EXPECT_EQ(config.error().to_string(), path.string() + " is larger than 1048576 bytes");
  }
}

TEST(EncodeConfigTest, WritesTheFixedLayout) {
  Result<LauncherConfig> config = decode_config(valid_config_text());
  ASSERT_TRUE(config.has_value());
  Result<std::string> text = encode_config(*config);
  ASSERT_TRUE(text.has_value());
  // Compares byte for byte, so key order, spacing and line ends are all part of the contract. A
  // change to the encoder's layout needs the same change in the shared valid text.
  EXPECT_EQ(*text, valid_config_text());
}

TEST(EncodeConfigTest, EscapesStringsSoTheyReadBackUnchanged) {
  Result<LauncherConfig> config = decode_config(valid_config_text());
  ASSERT_TRUE(config.has_value());
  config->install_path = "/srv/\"quoted\" back\\slash\ttab\nnew\x01line caf\xc3\xa9";
  // DEL is not allowed raw in a TOML string either. It is covered by the read-back below and not
  // by the text comparison.
  config->net_config.server_hostname = "h\x7f";
  Result<std::string> text = encode_config(*config);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("install_path = \"/srv/\\\"quoted\\\" "
                               "back\\\\slash\\ttab\\nnew\\u0001line caf\xc3\xa9\"\n"));
  Result<LauncherConfig> back = decode_config(*text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, *config);
}

TEST(EncodeConfigTest, RefusesAnInstallPathThatIsNotUtf8) {
  Result<LauncherConfig> config = decode_config(valid_config_text());
  ASSERT_TRUE(config.has_value());
  // A Linux path may hold any bytes except NUL, but a TOML file must be UTF-8, so this path has no
  // faithful form in the config.
  config->install_path = "/srv/caf\xe9";
  Result<std::string> text = encode_config(*config);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().outermost(), "path contains invalid UTF-8 characters");
  TempDir dir;
  // The encoding failure must come before the file is created, or an empty config would be left
  // behind to block a later attempt.
  EXPECT_FALSE(write_config(dir / "c.toml", *config).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "c.toml"));
}

TEST(DefaultConfigTest, HoldsTheDefaultsAndAFreshKey) {
  // Two configs are made so that their client keys can be compared: a key built into the program
  // would be the same in both.
  Result<LauncherConfig> a = default_config();
  Result<LauncherConfig> b = default_config();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->install_path, "/please/fix/this/path");
  EXPECT_THAT(a->patcher_url, ::testing::StartsWith("https://"));
  EXPECT_THAT(a->patcher_url, ::testing::EndsWith("/fixme/lumbrake-client"));
  EXPECT_EQ(a->net_config.server_public_key, Ed25519PublicKey{});
  EXPECT_EQ(a->net_config.server_hostname, "localhost");
  EXPECT_FALSE(a->net_config.ipv6);
  EXPECT_EQ(a->net_config.server_port, 4004);
  EXPECT_NE(a->net_config.client_secret_key.public_key(),
            b->net_config.client_secret_key.public_key());
}

TEST(WriteConfigTest, CreatesAnOwnerOnlyFileThatReadsBackTheSame) {
  // Under umask 022 a file created with the usual 0666 would end up as 0644, so the 0600 below has
  // to come from write_config itself. The mask belongs to the whole process and is put back after
  // the write.
  const mode_t old_umask = umask(022);
  TempDir dir;
  Result<LauncherConfig> config = default_config();
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(write_config(dir / "new.toml", *config).has_value());
  umask(old_umask);
  EXPECT_EQ(lumbrake::test_support::permission_bits(dir / "new.toml"), 0600u);
  const std::string text = lumbrake::test_support::read_file(dir / "new.toml");
  // A pattern is needed because the client key differs on each run. Each array is one element plus
  // 31 repeats, hence 32. regex_match has to cover the whole text, so an extra line anywhere fails
  // too.
  const std::regex layout(
      "install_path = \"/please/fix/this/path\"\n"
      "patcher_url = \"https://[^\"]+/fixme/lumbrake-client\"\n"
      "\n"
      "\\[net_config\\]\n"
      "server_public_key = \\[0(, 0){31}\\]\n"
      "server_hostname = \"localhost\"\n"
      "ipv6 = false\n"
      "server_port = 4004\n"
      "client_secret_key = \\[[0-9]{1,3}(, [0-9]{1,3}){31}\\]\n");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  Result<LauncherConfig> back = read_config(dir / "new.toml");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, *config);
  // The public key is computed from the secret one, so equality here shows that the secret bytes
  // survived the trip through the file.
  EXPECT_EQ(back->net_config.client_secret_key.public_key(),
            config->net_config.client_secret_key.public_key());
}

TEST(WriteConfigTest, MissingDirectoryGivesTheSystemError) {
  TempDir dir;
  Result<LauncherConfig> config = default_config();
  ASSERT_TRUE(config.has_value());
  // The directory "no" does not exist, and write_config does not create parent directories; it
  // passes on the system's error.
  Status written = write_config(dir / "no" / "such.toml", *config);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().outermost(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumbrake::client
