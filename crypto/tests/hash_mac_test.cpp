// Hash objects, MAC objects (HMAC-SHA256/384, keyed BLAKE3) and HKDF against RFC 4231,
// RFC 5869 and b3sum.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/hash.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto_test_util.h"

namespace lumbrake::crypto {
namespace {

using namespace testing;  // the helpers of test_util.h

Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

constexpr std::array<HashKind, 3> kAllHashKinds = {HashKind::Blake3, HashKind::Sha256,
                                                   HashKind::Sha384};

// ---- hash objects ----

TEST(HashAlgorithm, ReportsLengthsAndTlsValues) {
  EXPECT_EQ(hash_algorithm(HashKind::Blake3).output_len, 32u);
  EXPECT_EQ(hash_algorithm(HashKind::Sha256).output_len, 32u);
  EXPECT_EQ(hash_algorithm(HashKind::Sha384).output_len, 48u);
  EXPECT_EQ(hash_algorithm(HashKind::Blake3).tls_hash_value, 0xE6);
  EXPECT_EQ(hash_algorithm(HashKind::Sha256).tls_hash_value, 4);
  EXPECT_EQ(hash_algorithm(HashKind::Sha384).tls_hash_value, 5);
  for (const HashKind kind : kAllHashKinds) {
    EXPECT_EQ(hash_algorithm(kind).kind, kind);
    EXPECT_EQ(hash_algorithm(kind).start().output_len(), hash_algorithm(kind).output_len);
  }
}

struct HashVector {
  HashKind kind;
  std::string_view message;
  std::string_view digest;
};

// FIPS 180-2 "abc" examples and BLAKE3's own vectors.
constexpr HashVector kHashVectors[] = {
    {HashKind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {HashKind::Sha384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c82"
     "5a7"},
    {HashKind::Blake3, "", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {HashKind::Blake3, "abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
};

TEST(HashAlgorithm, KnownDigests) {
  for (const auto& v : kHashVectors) {
    EXPECT_EQ(to_hex(hash_algorithm(v.kind).hash(as_bytes(v.message))), v.digest) << v.message;
  }
}

TEST(HashContext, ForkAndForkFinishLeaveTheContextRunning) {
  for (const HashKind kind : kAllHashKinds) {
    const HashAlgorithm& algo = hash_algorithm(kind);
    HashContext ctx = algo.start();
    ctx.update(as_bytes("a"));
    HashContext forked = ctx.fork();
    EXPECT_EQ(ctx.fork_finish(), algo.hash(as_bytes("a")));
    ctx.update(as_bytes("bc"));
    forked.update(as_bytes("x"));
    EXPECT_EQ(std::move(forked).finish(), algo.hash(as_bytes("ax")));
    EXPECT_EQ(ctx.fork_finish(), algo.hash(as_bytes("abc")));
    HashContext moved = std::move(ctx);
    EXPECT_EQ(std::move(moved).finish(), algo.hash(as_bytes("abc")));
  }
}

// ---- HMAC, RFC 4231 section 4 (all test cases) ----

struct HmacVector {
  const char* name;
  Bytes key;
  Bytes data;
  std::string_view sha256;
  std::string_view sha384;
  std::size_t truncate = 0;  // test case 5 compares the first 16 bytes only
};

std::vector<HmacVector> rfc4231_vectors() {
  const auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  return {
      {"case 1", repeat(0x0b, 20), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
       "faea9ea9076ede7f4af152e8b2fa9cb6"},
      {"case 2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
       "8e2240ca5e69e2c78b3239ecfab21649"},
      {"case 3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b"
       "2a5ab39dc13814b94e3ab6e101a34f27"},
      {"case 4", counting(0x01, 25), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e"
       "6801dd23c4a7d679ccf8a386c674cffb"},
      {"case 5", repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b",
       "3abf34c3503b2a23a46efc619baef897", 16},
      {"case 6", repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c6"
       "0c2ef6ab4030fe8296248df163f44952"},
      {"case 7", repeat(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5"
       "a678cc31e799176d3860e6110c46523e"},
  };
}

TEST(Hmac, Rfc4231) {
  for (const auto& v : rfc4231_vectors()) {
    for (const auto& [kind, expected] :
         {std::pair{HashKind::Sha256, v.sha256}, std::pair{HashKind::Sha384, v.sha384}}) {
      const auto mac = mac_algorithm(kind).keyed(v.key);
      Bytes tag = mac->tag(v.data);
      ASSERT_EQ(tag.size(), mac_algorithm(kind).output_len);
      EXPECT_EQ(mac->tag_len(), tag.size());
      if (v.truncate != 0) tag.resize(v.truncate);
      EXPECT_EQ(to_hex(tag), expected)
          << v.name << (kind == HashKind::Sha256 ? " sha256" : " sha384");
    }
  }
}

TEST(KeyedMac, KeyIsReusableAndPartsStream) {
  // The same keyed object gives the same tag every time, and split messages, with empty parts
  // anywhere, give the tag of their concatenation.
  const Bytes message = counting(0, 200);
  const ByteView all(message);
  for (const HashKind kind : kAllHashKinds) {
    const auto mac = mac_algorithm(kind).keyed(counting(7, 32));
    const Bytes whole = mac->tag(all);
    EXPECT_EQ(mac->tag(all), whole);
    const std::array<ByteView, 4> middle = {all.subspan(3, 60), ByteView(), all.subspan(63, 1),
                                            all.subspan(64, 100)};
    EXPECT_EQ(mac->tag(all.first(3), middle, all.subspan(164)), whole);
    EXPECT_EQ(mac->tag(ByteView(), {}, all), whole);
    const std::array<ByteView, 3> parts = {all.first(100), ByteView(), all.subspan(100)};
    EXPECT_EQ(mac->tag(std::span<const ByteView>(parts)), whole);
    EXPECT_NE(mac_algorithm(kind).keyed(counting(8, 32))->tag(all), whole);
  }
}

// ---- keyed BLAKE3 and HKDF over it, checked against b3sum ----

class B3sum : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("b3sum --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not found";
    dir_ = std::filesystem::temp_directory_path() /
           ("lumbrake-b3-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `b3sum [--keyed] --no-names message < key`, as raw bytes.
  Bytes b3sum(ByteView message, const Bytes* key = nullptr) {
    write(dir_ / "message", message);
    std::string command = "b3sum --no-names ";
    if (key != nullptr) {
      write(dir_ / "key", *key);
      command += "--keyed " + (dir_ / "message").string() + " < " + (dir_ / "key").string();
    } else {
      command += (dir_ / "message").string();
    }
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    return from_hex(out);
  }

  static void write(const std::filesystem::path& path, ByteView bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path dir_;
};

TEST_F(B3sum, KeyedMacUsesA32ByteKeyUnchanged) {
  const Bytes key = counting(0x40, 32);
  const Bytes message = counting(0, 1500);  // more than one chunk
  const Bytes expected = b3sum(message, &key);
  ASSERT_EQ(expected.size(), 32u);
  EXPECT_EQ(mac_algorithm(HashKind::Blake3).keyed(key)->tag(message), expected);
}

TEST_F(B3sum, KeyedMacHashesALongerKey) {
  const Bytes message = counting(9, 100);
  for (const std::size_t key_len : {33u, 64u}) {
    const Bytes long_key = counting(0x10, key_len);
    const Bytes hashed_key = b3sum(long_key);
    ASSERT_EQ(hashed_key.size(), 32u);
    const Bytes expected = b3sum(message, &hashed_key);
    EXPECT_EQ(mac_algorithm(HashKind::Blake3).keyed(long_key)->tag(message), expected) << key_len;
  }
}

TEST_F(B3sum, HkdfOverKeyedBlake3) {
  // Extract and Expand chained by hand with b3sum: PRK = keyed(salt, IKM),
  // T(1) = keyed(PRK, info || 01), T(2) = keyed(PRK, T(1) || info || 02).
  const MacAlgorithm& mac = mac_algorithm(HashKind::Blake3);
  const Bytes salt = counting(0xa0, 32);
  const Bytes ikm = repeat(0x0b, 22);
  const Bytes info = counting(0xf0, 10);
  const Bytes prk = b3sum(ikm, &salt);
  ASSERT_EQ(prk.size(), 32u);
  EXPECT_EQ(hkdf_extract(mac, ByteView(salt), ikm), prk);

  Bytes block1_input = info;
  block1_input.push_back(1);
  const Bytes t1 = b3sum(block1_input, &prk);
  Bytes block2_input = t1;
  block2_input.insert(block2_input.end(), info.begin(), info.end());
  block2_input.push_back(2);
  const Bytes t2 = b3sum(block2_input, &prk);
  Bytes expected = t1;
  expected.insert(expected.end(), t2.begin(), t2.begin() + 10);
  const auto okm = hkdf_expand(mac, prk, info, 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(*okm, expected);

  // An absent salt is 32 zero bytes.
  const Bytes zeros(32, 0);
  EXPECT_EQ(hkdf_extract(mac, std::nullopt, ikm), b3sum(ikm, &zeros));

  // HKDF-Expand-Label: HkdfLabel = 00 20 | 0e "tls13 quic key" | 00.
  Bytes label = from_hex("0020 0e");
  for (const char c : std::string_view("tls13 quic key"))
    label.push_back(static_cast<std::uint8_t>(c));
  label.push_back(0x00);
  label.push_back(0x01);  // the block counter of T(1)
  const auto key = hkdf_expand_label(mac, prk, "quic key", {}, 32);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, b3sum(label, &prk));
}

// ---- HKDF-SHA256, RFC 5869 appendix A.1 to A.3 ----

struct HkdfVector {
  const char* name;
  Bytes ikm;
  std::optional<Bytes> salt;
  Bytes info;
  std::size_t length;
  std::string_view prk;
  std::string_view okm;
};

TEST(Hkdf, Rfc5869Sha256) {
  const std::vector<HkdfVector> vectors = {
      {"A.1", repeat(0x0b, 22), counting(0x00, 13), counting(0xf0, 10), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3", repeat(0x0b, 22), Bytes{}, Bytes{}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      // A.3 again with the salt absent: the same as zero-length (HMAC zero-pads the key).
      {"A.3 absent salt", repeat(0x0b, 22), std::nullopt, Bytes{}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  const MacAlgorithm& mac = mac_algorithm(HashKind::Sha256);
  for (const auto& v : vectors) {
    const std::optional<ByteView> salt =
        v.salt ? std::optional<ByteView>(ByteView(*v.salt)) : std::nullopt;
    const Bytes prk = hkdf_extract(mac, salt, v.ikm);
    EXPECT_EQ(to_hex(prk), v.prk) << v.name;
    const auto okm = hkdf_expand(mac, prk, v.info, v.length);
    ASSERT_TRUE(okm.has_value()) << v.name;
    EXPECT_EQ(to_hex(*okm), v.okm) << v.name;
  }
}

TEST(Hkdf, RefusesOutputsItCannotProduce) {
  for (const HashKind kind : kAllHashKinds) {
    const MacAlgorithm& mac = mac_algorithm(kind);
    const Bytes prk(mac.output_len, 1);
    const auto longest = hkdf_expand(mac, prk, {}, 255 * mac.output_len);
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->size(), 255 * mac.output_len);
    const auto too_long = hkdf_expand(mac, prk, {}, 255 * mac.output_len + 1);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().kind, ErrorKind::General);
  }
  const MacAlgorithm& mac = mac_algorithm(HashKind::Sha256);
  const Bytes secret(32, 1);
  EXPECT_FALSE(hkdf_expand_label(mac, secret, std::string(250, 'x'), {}, 32).has_value());
  EXPECT_FALSE(hkdf_expand_label(mac, secret, "key", Bytes(256, 0), 32).has_value());
  EXPECT_TRUE(hkdf_expand_label(mac, secret, std::string(249, 'x'), Bytes(255, 0), 32).has_value());
}

}  // namespace
}  // namespace lumbrake::crypto
