// AEAD objects and TLS 1.3 record protection: RFC 8439 and GCM known answers, and one suite of
// round-trip, bit-flip and length checks run over every AeadKind.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "crypto/aead/chacha20.h"
#include "crypto/aead/mod.h"
#include "crypto_test_util.h"

namespace lumbrake::crypto {
namespace {

using namespace testing;  // the helpers of test_util.h

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// ---- ChaCha20 keystream, RFC 8439 ----

TEST(ChaCha20, BlockFunctionRfc8439Section232) {
  // Key 00..1f, nonce 00:00:00:09:00:00:00:4a:00:00:00:00, block counter 1.
  const Bytes key = counting(0, 32);
  const Bytes nonce = from_hex("000000090000004a00000000");
  Bytes block(64);
  chacha20_keystream(std::span<const std::uint8_t, 32>(key.data(), 32), 1,
                     std::span<const std::uint8_t, 12>(nonce.data(), 12), block);
  EXPECT_EQ(to_hex(block),
            clean_hex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                      "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"));
}

TEST(ChaCha20, EncryptionRfc8439Section242) {
  // The sunscreen plaintext XORed with the keystream from counter 1.
  const Bytes key = counting(0, 32);
  const Bytes nonce = from_hex("000000000000004a00000000");
  Bytes stream(kSunscreen.size());
  chacha20_keystream(std::span<const std::uint8_t, 32>(key.data(), 32), 1,
                     std::span<const std::uint8_t, 12>(nonce.data(), 12), stream);
  for (std::size_t i = 0; i < stream.size(); ++i)
    stream[i] ^= static_cast<std::uint8_t>(kSunscreen[i]);
  EXPECT_EQ(to_hex(stream),
            clean_hex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
                      "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
                      "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
                      "5af90bbf74a35be6b40b8eedf2785e42874d"));
}

// ---- ChaCha20-Poly1305 and AES-GCM known answers ----

struct AeadVector {
  const char* name;
  AeadKind kind;
  std::string_view key, nonce, aad, plaintext, ciphertext, tag;
};

const AeadVector kAeadVectors[] = {
    {"RFC 8439 2.8.2", AeadKind::ChaCha20Poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7",
     "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a20496620"
     "4920636f756c64206f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c"
     "2073756e73637265656e20776f756c642062652069742e",
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
     "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
     "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116",
     "1ae10b594f09e26a7e902ecbd0600691"},
    {"RFC 8439 A.5", AeadKind::ChaCha20Poly1305,
     "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "000000000102030405060708",
     "f33388860000000000004e91",
     "496e7465726e65742d4472616674732061726520647261667420646f63756d656e74732076616c696420666f7220"
     "61206d6178696d756d206f6620736978206d6f6e74687320616e64206d617920626520757064617465642c207265"
     "706c616365642c206f72206f62736f6c65746564206279206f7468657220646f63756d656e747320617420616e79"
     "2074696d652e20497420697320696e617070726f70726961746520746f2075736520496e7465726e65742d447261"
     "667473206173207265666572656e6365206d6174657269616c206f7220746f2063697465207468656d206f746865"
     "72207468616e206173202fe2809c776f726b20696e2070726f67726573732e2fe2809d",
     "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d"
     "26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1"
     "ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b"
     "5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea"
     "1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d36"
     "1094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b",
     "eead9d67890cbb22392336fea1851f38"},
    // The GCM specification's test cases 1, 2, 13 and 14 (McGrew and Viega).
    {"GCM test case 1", AeadKind::Aes128Gcm, "00000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"GCM test case 2", AeadKind::Aes128Gcm, "00000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"GCM test case 13", AeadKind::Aes256Gcm,
     "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"GCM test case 14", AeadKind::Aes256Gcm,
     "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
};

TEST(AeadAlgorithm, KnownAnswers) {
  for (const auto& v : kAeadVectors) {
    const AeadAlgorithm& aead = aead_algorithm(v.kind);
    const Bytes key = from_hex(v.key);
    const Bytes nonce = from_hex(v.nonce);
    const Bytes aad = from_hex(v.aad);
    Bytes buffer = from_hex(v.plaintext);
    std::array<std::uint8_t, 16> tag{};
    ASSERT_TRUE(aead.seal(key, nonce, aad, buffer, tag).has_value()) << v.name;
    EXPECT_EQ(to_hex(buffer), v.ciphertext) << v.name;
    EXPECT_EQ(to_hex(tag), v.tag) << v.name;

    buffer.insert(buffer.end(), tag.begin(), tag.end());
    const auto opened = aead.open(key, nonce, aad, buffer);
    ASSERT_TRUE(opened.has_value()) << v.name;
    buffer.resize(*opened);
    EXPECT_EQ(to_hex(buffer), v.plaintext) << v.name;
  }
}

// ---- one suite over every AEAD ----

class EveryAead : public ::testing::TestWithParam<AeadKind> {
 protected:
  const AeadAlgorithm& aead() const { return aead_algorithm(GetParam()); }
  Bytes key() const { return counting(0x11, aead().key_len); }
};

TEST_P(EveryAead, DescribesItself) {
  EXPECT_EQ(aead().kind, GetParam());
  EXPECT_EQ(aead().key_len, GetParam() == AeadKind::Aes128Gcm ? 16u : 32u);
}

TEST_P(EveryAead, RoundTripsEveryLengthAroundTheBlockSize) {
  const Bytes nonce = counting(0xa0, 12);
  const Bytes aad = counting(0x30, 13);
  for (const std::size_t len : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u}) {
    const Bytes plaintext = counting(static_cast<std::uint8_t>(len), len);
    Bytes buffer = plaintext;
    buffer.resize(len + 16);
    ASSERT_TRUE(aead()
                    .seal(key(), nonce, aad, std::span(buffer).first(len),
                          std::span(buffer).subspan(len).first<16>())
                    .has_value());
    if (len >= 16) {
      EXPECT_NE(Bytes(buffer.begin(), buffer.begin() + 16),
                Bytes(plaintext.begin(), plaintext.begin() + 16));
    }
    const auto opened = aead().open(key(), nonce, aad, buffer);
    ASSERT_TRUE(opened.has_value()) << len;
    EXPECT_EQ(*opened, len);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len)), plaintext);
  }
}

TEST_P(EveryAead, AnyFlippedBitOfCiphertextTagAadOrNonceIsRefused) {
  const Bytes nonce = counting(0xa0, 12);
  const Bytes aad = counting(0x30, 9);
  Bytes sealed = counting(0x55, 40);
  sealed.resize(56);
  ASSERT_TRUE(aead()
                  .seal(key(), nonce, aad, std::span(sealed).first(40),
                        std::span(sealed).subspan(40).first<16>())
                  .has_value());
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes damaged = sealed;
    damaged[i] ^= 0x01;
    const auto opened = aead().open(key(), nonce, aad, damaged);
    ASSERT_FALSE(opened.has_value()) << "byte " << i;
    EXPECT_EQ(opened.error().kind, ErrorKind::DecryptError);
    EXPECT_EQ(damaged, Bytes(56, 0)) << "unauthenticated plaintext left behind";
  }
  for (std::size_t i = 0; i < aad.size(); ++i) {
    Bytes copy = sealed;
    Bytes damaged_aad = aad;
    damaged_aad[i] ^= 0x80;
    EXPECT_FALSE(aead().open(key(), nonce, damaged_aad, copy).has_value()) << "aad byte " << i;
  }
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    Bytes copy = sealed;
    Bytes damaged_nonce = nonce;
    damaged_nonce[i] ^= 0x04;
    EXPECT_FALSE(aead().open(key(), damaged_nonce, aad, copy).has_value()) << "nonce byte " << i;
  }
  Bytes other_key = key();
  other_key[0] ^= 1;
  Bytes copy = sealed;
  EXPECT_FALSE(aead().open(other_key, nonce, aad, copy).has_value());
}

TEST_P(EveryAead, ShortBuffersAndWrongLengthsAreRefused) {
  const Bytes nonce(12, 0);
  Bytes fifteen = counting(1, 15);
  const Bytes before = fifteen;
  const auto opened = aead().open(key(), nonce, {}, fifteen);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ErrorKind::DecryptError);
  EXPECT_EQ(fifteen, before);

  std::array<std::uint8_t, 16> tag{};
  Bytes payload(4, 0);
  const Bytes short_key(aead().key_len - 1, 0);
  const Bytes long_key(aead().key_len + 1, 0);
  EXPECT_EQ(aead().seal(short_key, nonce, {}, payload, tag).error().kind, ErrorKind::EncryptError);
  EXPECT_EQ(aead().seal(long_key, nonce, {}, payload, tag).error().kind, ErrorKind::EncryptError);
  EXPECT_EQ(aead().seal(key(), Bytes(11, 0), {}, payload, tag).error().kind,
            ErrorKind::EncryptError);
  Bytes sealed(20, 0);
  EXPECT_EQ(aead().open(short_key, nonce, {}, sealed).error().kind, ErrorKind::DecryptError);
}

// ---- TLS 1.3 record protection (RFC 8446 section 5.2) ----

TEST_P(EveryAead, RecordLayoutNonceAndAdditionalData) {
  const Bytes iv = counting(0x70, 12);
  const auto encrypter = aead().make_encrypter(key(), iv);
  ASSERT_TRUE(encrypter.has_value());
  const std::uint64_t seq = 0x0102030405060708;
  const Bytes plaintext = counting(0x20, 100);
  const auto record = encrypter->encrypt(plaintext, 0x16, seq);
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->size(), 5 + 100 + 1 + 16);
  const std::size_t length = 100 + 1 + 16;
  EXPECT_EQ(to_hex(ByteView(*record).first(5)),
            to_hex(std::array<std::uint8_t, 5>{0x17, 0x03, 0x03, 0x00,
                                               static_cast<std::uint8_t>(length)}));

  // Open the body directly: nonce = IV XOR seq (big-endian in the last 8 bytes), additional
  // data = the 5-byte header, inner plaintext = content || content type.
  Bytes nonce = iv;
  for (std::size_t i = 0; i < 8; ++i)
    nonce[4 + i] ^= static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  Bytes body(record->begin() + 5, record->end());
  const auto opened = aead().open(key(), nonce, ByteView(*record).first(5), body);
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(*opened, 101u);
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 100), plaintext);
  EXPECT_EQ(body[100], 0x16);

  const auto decrypter = aead().make_decrypter(key(), iv);
  ASSERT_TRUE(decrypter.has_value());
  const auto back = decrypter->decrypt(*record, seq);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->content_type, 0x16);
  EXPECT_EQ(back->content, plaintext);
  EXPECT_FALSE(decrypter->decrypt(*record, seq + 1).has_value());
}

TEST_P(EveryAead, RecordDecrypterStripsPaddingAndRefusesBadRecords) {
  const Bytes iv = counting(0x70, 12);
  const auto decrypter = aead().make_decrypter(key(), iv);
  ASSERT_TRUE(decrypter.has_value());

  // A record sealed by hand: "hi" || type 0x17 || three zero bytes of padding, sequence 0.
  const auto seal_inner = [&](Bytes inner) {
    const std::size_t length = inner.size() + 16;
    Bytes record(5 + length, 0);
    const std::array<std::uint8_t, 5> header_bytes = {0x17, 0x03, 0x03,
                                                      static_cast<std::uint8_t>(length >> 8),
                                                      static_cast<std::uint8_t>(length)};
    for (std::size_t i = 0; i < 5; ++i) record[i] = header_bytes[i];
    for (std::size_t i = 0; i < inner.size(); ++i) record[5 + i] = inner[i];
    const Bytes header(record.begin(), record.begin() + 5);
    EXPECT_TRUE(aead()
                    .seal(key(), iv, header, std::span(record).subspan(5, inner.size()),
                          std::span(record).subspan(5 + inner.size()).first<16>())
                    .has_value());
    return record;
  };
  const auto padded = decrypter->decrypt(seal_inner({'h', 'i', 0x17, 0, 0, 0}), 0);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->content_type, 0x17);
  EXPECT_EQ(padded->content, (Bytes{'h', 'i'}));

  const auto no_type = decrypter->decrypt(seal_inner({0, 0, 0}), 0);
  ASSERT_FALSE(no_type.has_value());

  const auto encrypter = aead().make_encrypter(key(), iv);
  ASSERT_TRUE(encrypter.has_value());
  const Bytes good = *encrypter->encrypt(counting(0, 10), 0x17, 0);
  for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                               std::size_t{4}, std::size_t{5}, std::size_t{20}, good.size() - 1}) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    const auto result = decrypter->decrypt(bad, 0);
    ASSERT_FALSE(result.has_value()) << "byte " << at;
    EXPECT_EQ(result.error().kind, ErrorKind::DecryptError);
  }
  EXPECT_FALSE(decrypter->decrypt(ByteView(good).first(good.size() - 1), 0).has_value());
  EXPECT_FALSE(decrypter->decrypt(ByteView(good).first(4), 0).has_value());

  EXPECT_TRUE(encrypter->encrypt(Bytes(kMaxRecordPlaintext, 1), 0x17, 0).has_value());
  EXPECT_EQ(encrypter->encrypt(Bytes(kMaxRecordPlaintext + 1, 1), 0x17, 0).error().kind,
            ErrorKind::EncryptError);
  EXPECT_FALSE(aead().make_encrypter(Bytes(aead().key_len + 1, 0), iv).has_value());
  EXPECT_FALSE(aead().make_decrypter(key(), Bytes(8, 0)).has_value());
}

INSTANTIATE_TEST_SUITE_P(, EveryAead, ::testing::ValuesIn(kAllAeadKinds), aead_name);

}  // namespace
}  // namespace lumbrake::crypto
