// The server's key file, the allow-list, and the keygen, client-id and sign commands run as the
// operator runs them; keys and signatures are cross-checked with the openssl command-line tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "run_server.h"
#include "server/keys.h"
#include "test_support/hex.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace lumbrake::server {
namespace {

namespace fs = std::filesystem;
using test_support::from_hex;
using test_support::permission_bits;
using test_support::read_file;
using test_support::run_process;
using test_support::TempDir;
using test_support::to_hex;
using test_support::write_file;
using ::testing::HasSubstr;

test_support::ProcessResult run_shell(const std::string& line) {
  return run_program("/bin/sh", {"sh", "-c", line});
}

// The public key of a private-key file as openssl reads it: the last 32 bytes of the
// SubjectPublicKeyInfo, in hex.
std::string openssl_public_key(const fs::path& key_file, const std::string& inform = "PEM") {
  const auto r = run_shell("openssl pkey -inform " + inform + " -in '" + key_file.string() +
                           "' -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \\n'");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

// "[1, 2, ...]" -> the bytes.
std::vector<std::uint8_t> array_bytes(const std::string& text) {
  std::vector<std::uint8_t> out;
  unsigned value = 0;
  bool in_number = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
      in_number = true;
    } else if (in_number) {
      out.push_back(static_cast<std::uint8_t>(value));
      value = 0;
      in_number = false;
    }
  }
  return out;
}

TEST(Keygen, WritesAPrivateKeyFileThatOpensslReadsAndPrintsItsPublicKey) {
  TempDir dir;
  const fs::path key = dir / "server.key";
  const auto r = run_server({"keygen", key.string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_THAT(r.out, ::testing::StartsWith("server_public_key = ["));
  EXPECT_EQ(r.out.back(), '\n');
  const std::vector<std::uint8_t> printed = array_bytes(r.out);
  ASSERT_EQ(printed.size(), 32u);
  EXPECT_EQ(to_hex(printed), openssl_public_key(key));
  EXPECT_EQ(permission_bits(key), 0600u);
  EXPECT_THAT(read_file(key), ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));

  auto loaded = read_server_key(key);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(to_hex(loaded->public_key), to_hex(printed));

  // Two runs make two different keys.
  const auto second = run_server({"keygen", (dir / "other.key").string()});
  ASSERT_EQ(second.exit_status, 0);
  EXPECT_NE(second.out, r.out);
}

TEST(Keygen, RefusesToOverwriteAnExistingFile) {
  TempDir dir;
  const fs::path key = dir / "server.key";
  write_file(key, "precious");
  const auto r = run_server({"keygen", key.string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("refusing to overwrite"));
  EXPECT_EQ(read_file(key), "precious");
}

TEST(ServerKey, ReadsKeysMadeByOpensslInPemAndDer) {
  TempDir dir;
  const fs::path pem = dir / "key.pem";
  const fs::path der = dir / "key.der";
  ASSERT_EQ(run_shell("openssl genpkey -algorithm ed25519 -out '" + pem.string() + "'").exit_status,
            0);
  ASSERT_EQ(
      run_shell("openssl pkey -in '" + pem.string() + "' -outform DER -out '" + der.string() + "'")
          .exit_status,
      0);
  const std::string expected = openssl_public_key(pem);
  for (const fs::path& file : {pem, der}) {
    auto key = read_server_key(file);
    ASSERT_TRUE(key) << file << ": " << key.error().to_string();
    EXPECT_EQ(key->seed.size(), 32u);
    EXPECT_EQ(to_hex(key->public_key), expected) << file;
  }
}

TEST(ServerKey, RefusesWhatIsNotAnEd25519Key) {
  TempDir dir;
  const fs::path rsa = dir / "rsa.pem";
  ASSERT_EQ(run_shell("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out '" +
                      rsa.string() + "' 2>/dev/null")
                .exit_status,
            0);
  write_file(dir / "text", "not a key\n");
  write_file(dir / "cut.pem", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI\n");
  write_file(dir / "bad64.pem",
             "-----BEGIN PRIVATE KEY-----\nMC4*AQAwBQYDK2VwBCIEI\n-----END PRIVATE KEY-----\n");
  for (const char* name : {"rsa.pem", "text", "cut.pem", "bad64.pem", "missing"}) {
    auto key = read_server_key(dir / name);
    ASSERT_FALSE(key) << name;
    EXPECT_THAT(key.error().to_string(), HasSubstr(name));
  }
}

TEST(ClientId, PrintsThePublicKeyOfTheConfigurationsSecretKey) {
  TempDir dir;
  const fs::path config = dir / "client.toml";
  const auto init =
      run_process(LUMBRAKE_BIN_DIR "/lumbrake-client",
                  {"lumbrake-client", "-n", "-i", "-c", config.string()}, kTestEnvironment);
  // -i writes the file before the client goes on (to its window, which has no display here).
  ASSERT_TRUE(fs::exists(config)) << init.err;

  // The seed from the file, made into a PKCS#8 document for openssl.
  const std::string text = read_file(config);
  const auto at = text.find("client_secret_key = [");
  ASSERT_NE(at, std::string::npos);
  const std::vector<std::uint8_t> seed = array_bytes(text.substr(at, text.find(']', at) - at + 1));
  ASSERT_EQ(seed.size(), 32u);
  std::vector<std::uint8_t> der = from_hex("302e020100300506032b657004220420");
  der.insert(der.end(), seed.begin(), seed.end());
  write_file(dir / "seed.der", der);

  const auto r = run_server({"client-id", config.string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, openssl_public_key(dir / "seed.der", "DER") + "\n");
  EXPECT_EQ(r.out.find(to_hex(seed)), std::string::npos);
}

TEST(ClientId, NamesWhatIsWrongWithTheConfiguration) {
  TempDir dir;
  write_file(dir / "no_net.toml", "install_path = \"/x\"\n");
  write_file(dir / "short.toml", "[net_config]\nclient_secret_key = [1, 2, 3]\n");
  const struct {
    const char* file;
    const char* message;
  } cases[] = {
      {"no_net.toml", "missing field `net_config`"},
      {"short.toml", "found 3 elements, expected exactly 32"},
      {"absent.toml", "No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto r = run_server({"client-id", (dir / c.file).string()});
    EXPECT_EQ(r.exit_status, 1) << c.file;
    EXPECT_EQ(r.out, "") << c.file;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.file;
  }
}

// A build of every byte value, long enough to span several reads.
std::string sample_build() {
  std::string build;
  for (int i = 0; i < 300'000; ++i) build.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  return build;
}

// Whether openssl verifies `signature` as the Ed25519 signature over `message` of the public key
// that keygen printed (`config_line`), given to it as a SubjectPublicKeyInfo.
bool openssl_verifies(const fs::path& dir, const std::string& config_line, const fs::path& message,
                      const fs::path& signature) {
  std::vector<std::uint8_t> spki = from_hex("302a300506032b6570032100");
  const std::vector<std::uint8_t> key = array_bytes(config_line);
  EXPECT_EQ(key.size(), 32u);
  spki.insert(spki.end(), key.begin(), key.end());
  write_file(dir / "public.der", spki);
  const auto r = run_shell("openssl pkeyutl -verify -pubin -keyform DER -inkey '" +
                           (dir / "public.der").string() + "' -rawin -in '" + message.string() +
                           "' -sigfile '" + signature.string() + "'");
  EXPECT_TRUE(r.exit_status == 0 ||
              r.out.find("Signature Verification Failure") != std::string::npos)
      << r.out << r.err;
  return r.exit_status == 0 && r.out.find("Signature Verified Successfully") != std::string::npos;
}

// A server key made by keygen and a build beside it, in a directory of their own.
class Sign : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto keygen = run_server({"keygen", key_.string()});
    ASSERT_EQ(keygen.exit_status, 0) << keygen.err;
    config_line_ = keygen.out;
    write_file(build_, sample_build());
  }

  // The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  const fs::path key_ = dir_ / "server.key";
  const fs::path build_ = dir_ / "lumbrake-client";
  std::string config_line_;  // what keygen printed
};

TEST_F(Sign, WritesTheSignatureOfTheBuildThatOpensslVerifiesWithTheServersKey) {
  const auto r = run_server({"sign", key_.string(), build_.string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const fs::path signature = dir_ / "lumbrake-client.sig";
  EXPECT_EQ(r.out, signature.string() + "\n");
  ASSERT_EQ(fs::file_size(signature), 64u);
  EXPECT_EQ(permission_bits(signature) & 0644u, 0644u);
  EXPECT_EQ(permission_bits(signature) & 0111u, 0u);
  EXPECT_TRUE(openssl_verifies(dir_.path(), config_line_, build_, signature));

  // Ed25519 is deterministic: openssl signs the same bytes with the same key alike.
  const auto by_openssl = run_shell("openssl pkeyutl -sign -inkey '" + key_.string() +
                                    "' -rawin -in '" + build_.string() + "' | od -An -v -tx1");
  ASSERT_EQ(by_openssl.exit_status, 0) << by_openssl.err;
  const std::string ours = read_file(signature);
  EXPECT_EQ(to_hex(from_hex(by_openssl.out)),
            to_hex(std::vector<std::uint8_t>(ours.begin(), ours.end())));

  // The same check refuses the signature over a build with one byte changed.
  std::string changed = sample_build();
  changed[150'000] ^= 0x01;
  write_file(dir_ / "changed", changed);
  EXPECT_FALSE(openssl_verifies(dir_.path(), config_line_, dir_ / "changed", signature));

  // The build is as it was, and nothing else was left in the directory.
  EXPECT_EQ(read_file(build_), sample_build());
  EXPECT_EQ(names(), (std::vector<std::string>{"changed", "lumbrake-client", "lumbrake-client.sig",
                                               "public.der", "server.key"}));
}

TEST_F(Sign, RefusesToOverwriteAnExistingSignature) {
  const fs::path signature = dir_ / "lumbrake-client.sig";
  write_file(signature, "precious");
  const auto r = run_server({"sign", key_.string(), build_.string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "lumbrake-server: " + signature.string() +
                       " exists; refusing to overwrite a signature\n");
  EXPECT_EQ(read_file(signature), "precious");
  EXPECT_EQ(names(),
            (std::vector<std::string>{"lumbrake-client", "lumbrake-client.sig", "server.key"}));
}

TEST_F(Sign, NamesTheFileItCannotUseAndWritesNothing) {
  write_file(dir_ / "not-a-key", "not a key\n");
  const struct {
    fs::path key;
    fs::path build;
    std::string message;
  } cases[] = {
      {dir_ / "absent.key", build_, "cannot read " + (dir_ / "absent.key").string()},
      {dir_ / "not-a-key", build_, "bad key file " + (dir_ / "not-a-key").string()},
      {key_, dir_ / "absent", "cannot open " + (dir_ / "absent").string()},
  };
  for (const auto& c : cases) {
    const auto r = run_server({"sign", c.key.string(), c.build.string()});
    EXPECT_EQ(r.exit_status, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_THAT(r.err, ::testing::StartsWith("lumbrake-server: " + c.message)) << r.err;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"lumbrake-client", "not-a-key", "server.key"}));
}

TEST(ClientList, ReadsOneKeyALineWithCommentsAndNamesABadLine) {
  TempDir dir;
  const std::string a(64, 'a');
  const std::string b = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  write_file(dir / "good", "# listed clients\n\n" + a + "\n  " + b + "  # the build box\n");
  auto keys = read_client_list(dir / "good");
  ASSERT_TRUE(keys) << keys.error().to_string();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(to_hex((*keys)[0]), a);
  EXPECT_EQ(to_hex((*keys)[1]), "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

  for (const std::string& bad : {a.substr(1), a + "a", a.substr(2) + "zz"}) {
    write_file(dir / "bad", a + "\n" + bad + "\n");
    auto refused = read_client_list(dir / "bad");
    ASSERT_FALSE(refused) << bad;
    EXPECT_THAT(refused.error().to_string(), HasSubstr("line 2")) << bad;
  }
}

}  // namespace
}  // namespace lumbrake::server
