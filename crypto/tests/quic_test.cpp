// QUIC packet and header protection: the RFC 9001 appendix A packets reproduced byte for byte
// with keys derived by our HKDF, and the edge cases of RFC 9001 section 5 over every AeadKind.
#include "crypto/quic.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "crypto/hkdf.h"
#include "crypto_test_util.h"

namespace lumbrake::crypto {
namespace {

using namespace testing;  // the helpers of test_util.h

Bytes expand_label(const Bytes& secret, std::string_view label, std::size_t len) {
  auto out = hkdf_expand_label(mac_algorithm(HashKind::Sha256), secret, label, {}, len);
  EXPECT_TRUE(out.has_value());
  return out.has_value() ? *out : Bytes{};
}

struct Keys {
  QuicPacketKey packet;
  QuicHeaderKey header;
};

// The packet and header keys of `secret` for `kind` (RFC 9001 5.1, HKDF-SHA256).
Keys keys_from_secret(AeadKind kind, const Bytes& secret) {
  const QuicProtection& quic = quic_protection(kind);
  const Bytes key = expand_label(secret, "quic key", quic.key_len());
  const Bytes iv = expand_label(secret, "quic iv", 12);
  const Bytes hp = expand_label(secret, "quic hp", quic.key_len());
  return {*quic.make_packet_key(key, iv), *quic.make_header_key(hp)};
}

// Builds a protected packet: seals the payload with the header as additional data, then masks
// the header with the sample taken 4 bytes after the start of the packet number.
Bytes protect(const Keys& keys, const Bytes& header, std::size_t pn_offset, std::uint64_t pn,
              const Bytes& payload) {
  Bytes packet = header;
  packet.insert(packet.end(), payload.begin(), payload.end());
  const auto tag = keys.packet.encrypt(pn, header, std::span(packet).subspan(header.size()));
  EXPECT_TRUE(tag.has_value());
  packet.insert(packet.end(), tag->begin(), tag->end());
  const ByteView sample = ByteView(packet).subspan(pn_offset + 4, 16);
  const std::size_t pn_len = header.size() - pn_offset;
  EXPECT_TRUE(
      keys.header.apply_protection(sample, packet[0], std::span(packet).subspan(pn_offset, pn_len))
          .has_value());
  return packet;
}

// The reverse: removes header protection, reads the packet-number length from the unmasked
// first byte, and opens the payload. Returns the plaintext payload.
Bytes unprotect(const Keys& keys, Bytes packet, std::size_t pn_offset, std::uint64_t pn) {
  const Bytes sample(packet.begin() + static_cast<std::ptrdiff_t>(pn_offset + 4),
                     packet.begin() + static_cast<std::ptrdiff_t>(pn_offset + 20));
  EXPECT_TRUE(
      keys.header.remove_protection(sample, packet[0], std::span(packet).subspan(pn_offset, 4))
          .has_value());
  const std::size_t pn_len = (packet[0] & 0x03) + 1u;
  const std::size_t header_len = pn_offset + pn_len;
  const Bytes header(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(header_len));
  const auto plain = keys.packet.decrypt(pn, header, std::span(packet).subspan(header_len));
  EXPECT_TRUE(plain.has_value());
  return plain.has_value() ? Bytes(plain->begin(), plain->end()) : Bytes{};
}

// ---- RFC 9001 appendix A ----

// A.1: keys of the client and server Initial packets for DCID 0x8394c8f03e515708.
TEST(Rfc9001, A1InitialSecretsAndKeys) {
  const MacAlgorithm& sha256 = mac_algorithm(HashKind::Sha256);
  const Bytes salt = from_hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  const Bytes dcid = from_hex("8394c8f03e515708");
  const Bytes initial = hkdf_extract(sha256, ByteView(salt), dcid);
  EXPECT_EQ(to_hex(initial), "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44");
  const Bytes client = expand_label(initial, "client in", 32);
  const Bytes server = expand_label(initial, "server in", 32);
  EXPECT_EQ(to_hex(client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(to_hex(server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  EXPECT_EQ(to_hex(expand_label(client, "quic key", 16)), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(to_hex(expand_label(client, "quic iv", 12)), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(to_hex(expand_label(client, "quic hp", 16)), "9f50449e04a0e810283a1e9933adedd2");
  EXPECT_EQ(to_hex(expand_label(server, "quic key", 16)), "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(to_hex(expand_label(server, "quic iv", 12)), "0ac1493ca1905853b0bba03e");
  EXPECT_EQ(to_hex(expand_label(server, "quic hp", 16)), "c206b8d9b9f0f37644430b490eeaa314");
}

Bytes initial_secret(std::string_view label) {
  const Bytes salt = from_hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  const Bytes dcid = from_hex("8394c8f03e515708");
  return expand_label(hkdf_extract(mac_algorithm(HashKind::Sha256), ByteView(salt), dcid), label,
                      32);
}

// A.2: the client Initial (packet number 2, 4-byte encoding) carrying a CRYPTO frame with the
// ClientHello, padded to 1162 bytes of payload.
TEST(Rfc9001, A2ClientInitial) {
  const Keys keys = keys_from_secret(AeadKind::Aes128Gcm, initial_secret("client in"));
  const Bytes header = from_hex("c300000001088394c8f03e5157080000449e00000002");
  Bytes payload = from_hex(
      "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
      "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
      "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
      "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
      "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
      "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
      "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
      "75300901100f088394c8f03e51570806048000ffff");
  payload.resize(1162, 0);
  const std::string expected = clean_hex(
      "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11"
      "d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd449f63300099f399"
      "1c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
      "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df6212"
      "30c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5"
      "457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
      "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
      "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3"
      "485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
      "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c"
      "7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f8"
      "9937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
      "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c74"
      "68449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
      "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
      "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632"
      "291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe58964"
      "25c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
      "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ff"
      "ef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198"
      "e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
      "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73"
      "203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77f"
      "cb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
      "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
      "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e724047"
      "90a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
      "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
      "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca0"
      "6948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
      "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0"
      "be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f09400"
      "54da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
      "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9"
      "f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
      "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
      "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241"
      "e221af44860018ab0856972e194cd934");

  // The header-protection mask of the RFC's sample.
  const auto mask = keys.header.mask(from_hex("d1b1c98dd7689fb8ec11d242b123dc9b"));
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(to_hex(*mask), "437b9aec36");

  const Bytes packet = protect(keys, header, 18, 2, payload);
  ASSERT_EQ(packet.size(), 1200u);
  EXPECT_EQ(to_hex(packet), expected);
  EXPECT_EQ(unprotect(keys, from_hex(expected), 18, 2), payload);
}

// A.3: the server Initial (packet number 1, 2-byte encoding) carrying ACK and CRYPTO frames.
TEST(Rfc9001, A3ServerInitial) {
  const Keys keys = keys_from_secret(AeadKind::Aes128Gcm, initial_secret("server in"));
  const Bytes header = from_hex("c1000000010008f067a5502a4262b50040750001");
  const Bytes payload = from_hex(
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf739"
      "88cfc79825df566dc5430b9a045a1200130100002e00330024001d00209d3c94"
      "0d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
      "020304");
  const std::string expected = clean_hex(
      "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a"
      "5816b6394100f37a1c69797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3"
      "dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
      "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc4"
      "2158407dd074ee");
  EXPECT_EQ(to_hex(protect(keys, header, 18, 1, payload)), expected);
  EXPECT_EQ(unprotect(keys, from_hex(expected), 18, 1), payload);
}

// A.5: a ChaCha20-Poly1305 short-header packet (a PING in packet number 654360564, 3-byte
// encoding, empty connection ID).
TEST(Rfc9001, A5ChaCha20ShortHeader) {
  const Bytes secret = from_hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  EXPECT_EQ(to_hex(expand_label(secret, "quic key", 32)),
            "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(to_hex(expand_label(secret, "quic iv", 12)), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(to_hex(expand_label(secret, "quic hp", 32)),
            "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  EXPECT_EQ(to_hex(expand_label(secret, "quic ku", 32)),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  const Keys keys = keys_from_secret(AeadKind::ChaCha20Poly1305, secret);
  const auto mask = keys.header.mask(from_hex("5e5cd55c41f69080575d7999c25a5bfb"));
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(to_hex(*mask), "aefefe7d03");

  const Bytes header = from_hex("4200bff4");
  const Bytes packet = protect(keys, header, 1, 654360564, from_hex("01"));
  EXPECT_EQ(to_hex(packet), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
  EXPECT_EQ(unprotect(keys, packet, 1, 654360564), from_hex("01"));
}

// ---- header protection details ----

TEST(QuicHeaderKey, ChaCha20CounterIsLittleEndian) {
  // Sample 01 00 00 00 || nonce gives block counter 1: the mask is the first bytes of RFC 8439
  // section 2.3.2's block (key 00..1f, nonce 000000090000004a00000000, counter 1).
  const auto key = quic_protection(AeadKind::ChaCha20Poly1305).make_header_key(counting(0, 32));
  ASSERT_TRUE(key.has_value());
  const auto mask = key->mask(from_hex("01000000 000000090000004a00000000"));
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(to_hex(*mask), "10f1e7e4d1");
  // Read big-endian, the same bytes would be counter 2^24: a different mask.
  EXPECT_NE(to_hex(*key->mask(from_hex("00000001 000000090000004a00000000"))), "10f1e7e4d1");
}

TEST(QuicHeaderKey, AesMaskIsOneBlockEncryption) {
  // FIPS-197 appendix C.1 and C.3: plaintext 00112233..ff under keys 00..0f and 00..1f.
  const Bytes sample = from_hex("00112233445566778899aabbccddeeff");
  const auto aes128 = quic_protection(AeadKind::Aes128Gcm).make_header_key(counting(0, 16));
  const auto aes256 = quic_protection(AeadKind::Aes256Gcm).make_header_key(counting(0, 32));
  EXPECT_EQ(to_hex(*aes128->mask(sample)), "69c4e0d86a");
  EXPECT_EQ(to_hex(*aes256->mask(sample)), "8ea2b7ca51");
}

class EveryQuicKind : public ::testing::TestWithParam<AeadKind> {
 protected:
  const QuicProtection& quic() const { return quic_protection(GetParam()); }
  QuicHeaderKey header_key() const {
    return *quic().make_header_key(counting(0x42, quic().key_len()));
  }
  QuicPacketKey packet_key() const {
    return *quic().make_packet_key(counting(0x24, quic().key_len()), counting(0x90, 12));
  }
};

TEST_P(EveryQuicKind, MaskTouchesOnlyTheLowBitsOfTheFirstByte) {
  const QuicHeaderKey key = header_key();
  bool changed_long = false;
  bool changed_short = false;
  for (std::uint8_t s = 0; s < 32; ++s) {
    const Bytes sample(16, s);
    const auto mask = key.mask(sample);
    ASSERT_TRUE(mask.has_value());
    std::array<std::uint8_t, 4> pn{};
    std::uint8_t long_first = 0xc3;
    ASSERT_TRUE(key.apply_protection(sample, long_first, pn).has_value());
    EXPECT_EQ(long_first, 0xc3 ^ ((*mask)[0] & 0x0f));
    std::uint8_t short_first = 0x43;
    ASSERT_TRUE(key.apply_protection(sample, short_first, pn).has_value());
    EXPECT_EQ(short_first, 0x43 ^ ((*mask)[0] & 0x1f));
    changed_long |= long_first != 0xc3;
    changed_short |= (short_first & 0x10) != (0x43 & 0x10);
  }
  EXPECT_TRUE(changed_long);
  EXPECT_TRUE(changed_short);  // bit 4 is masked on short headers only
}

TEST_P(EveryQuicKind, ApplyThenRemoveRestoresEveryPacketNumberLength) {
  const QuicHeaderKey key = header_key();
  const Bytes sample = counting(0x5a, 16);
  const auto mask = key.mask(sample);
  ASSERT_TRUE(mask.has_value());
  for (const std::uint8_t form : {std::uint8_t{0xc0}, std::uint8_t{0x40}}) {
    for (std::uint8_t len = 1; len <= 4; ++len) {
      const std::uint8_t first = static_cast<std::uint8_t>(form | (len - 1));
      const std::array<std::uint8_t, 4> pn_plain = {0x11, 0x22, 0x33, 0x44};
      std::uint8_t protected_first = first;
      auto pn = pn_plain;
      ASSERT_TRUE(key.apply_protection(sample, protected_first, pn).has_value());
      // Only the first `len` packet-number bytes are masked.
      for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pn[i], i < len ? pn_plain[i] ^ (*mask)[1 + i] : pn_plain[i])
            << int(len) << " " << i;
      }
      ASSERT_TRUE(key.remove_protection(sample, protected_first, pn).has_value());
      EXPECT_EQ(protected_first, first);
      EXPECT_EQ(pn, pn_plain);
    }
  }
}

TEST_P(EveryQuicKind, FiveBytePacketNumberIsRefusedUnchanged) {
  const QuicHeaderKey key = header_key();
  std::array<std::uint8_t, 5> pn = {1, 2, 3, 4, 5};
  std::uint8_t first = 0xc3;
  for (const bool apply : {true, false}) {
    const auto result = apply ? key.apply_protection(Bytes(16, 7), first, pn)
                              : key.remove_protection(Bytes(16, 7), first, pn);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::General);
    EXPECT_EQ(result.error().message, "packet number too long");
    EXPECT_EQ(first, 0xc3);
    EXPECT_EQ(pn, (std::array<std::uint8_t, 5>{1, 2, 3, 4, 5}));
  }
}

TEST_P(EveryQuicKind, SampleLengthRules) {
  const QuicHeaderKey key = header_key();
  EXPECT_EQ(key.sample_len(), 16u);
  EXPECT_FALSE(key.mask(Bytes(15, 0)).has_value());
  const auto longer = key.mask(Bytes(20, 3));
  if (GetParam() == AeadKind::ChaCha20Poly1305) {
    ASSERT_TRUE(longer.has_value());  // only the first 16 bytes are used
    EXPECT_EQ(*longer, *key.mask(Bytes(16, 3)));
  } else {
    EXPECT_FALSE(longer.has_value());
  }
}

// ---- packet protection details ----

TEST_P(EveryQuicKind, KeyLengthsAndLimits) {
  const std::size_t key_len = GetParam() == AeadKind::Aes128Gcm ? 16 : 32;
  EXPECT_EQ(quic().key_len(), key_len);
  EXPECT_EQ(quic().kind, GetParam());
  const QuicPacketKey key = packet_key();
  EXPECT_EQ(key.algorithm(), GetParam());
  EXPECT_EQ(key.tag_len(), 16u);
  EXPECT_EQ(to_hex(key.iv()), to_hex(counting(0x90, 12)));
  if (GetParam() == AeadKind::ChaCha20Poly1305) {
    EXPECT_EQ(key.confidentiality_limit(), UINT64_MAX);
    EXPECT_EQ(key.integrity_limit(), std::uint64_t{1} << 36);
  } else {
    EXPECT_EQ(key.confidentiality_limit(), 8388608u);
    EXPECT_EQ(key.integrity_limit(), std::uint64_t{1} << 52);
  }
  // Too short keys are refused; longer ones are cut to the AEAD key length.
  EXPECT_FALSE(quic().make_packet_key(Bytes(key_len - 1, 1), Bytes(12, 0)).has_value());
  EXPECT_FALSE(quic().make_packet_key(Bytes(key_len, 1), Bytes(11, 0)).has_value());
  EXPECT_FALSE(quic().make_header_key(Bytes(key_len - 1, 1)).has_value());
  Bytes long_key = counting(0x24, key_len);
  long_key.resize(48, 0xee);
  const auto cut = quic().make_packet_key(long_key, counting(0x90, 12));
  ASSERT_TRUE(cut.has_value());
  Bytes a = counting(1, 30);
  Bytes b = a;
  EXPECT_EQ(*cut->encrypt(9, Bytes{1, 2}, a), *key.encrypt(9, Bytes{1, 2}, b));
  EXPECT_EQ(a, b);
  Bytes long_hp = counting(0x42, key_len);
  long_hp.resize(48, 0xee);
  EXPECT_EQ(*quic().make_header_key(long_hp)->mask(Bytes(16, 1)), *header_key().mask(Bytes(16, 1)));
}

TEST_P(EveryQuicKind, PacketNumberZeroUsesTheIvAsNonce) {
  const QuicPacketKey key = packet_key();
  const Bytes header = {0x40, 0x01};
  Bytes via_pn = counting(3, 50);
  Bytes via_nonce = via_pn;
  const auto tag = key.encrypt(0, header, via_pn);
  ASSERT_TRUE(tag.has_value());
  std::array<std::uint8_t, 16> nonce_tag{};
  ASSERT_TRUE(key.seal(key.iv(), header, via_nonce, nonce_tag).has_value());
  EXPECT_EQ(via_pn, via_nonce);
  EXPECT_EQ(*tag, nonce_tag);
  // and packet number n uses IV XOR n (big-endian in the last bytes)
  Bytes nonce(key.iv().begin(), key.iv().end());
  nonce[11] ^= 0x05;
  nonce[10] ^= 0x01;
  Bytes with_pn = counting(3, 50);
  Bytes with_nonce = with_pn;
  ASSERT_TRUE(key.encrypt(0x105, header, with_pn).has_value());
  ASSERT_TRUE(key.seal(nonce, header, with_nonce, nonce_tag).has_value());
  EXPECT_EQ(with_pn, with_nonce);
}

TEST_P(EveryQuicKind, DecryptOfShortAndTagOnlyBuffers) {
  const QuicPacketKey key = packet_key();
  const Bytes header = {0xc0, 0x00};
  Bytes fifteen = counting(1, 15);
  const auto refused = key.decrypt(3, header, fifteen);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::DecryptError);
  EXPECT_EQ(fifteen, counting(1, 15));

  const auto tag = key.encrypt(3, header, std::span<std::uint8_t>());
  ASSERT_TRUE(tag.has_value());
  Bytes only_tag(tag->begin(), tag->end());
  const auto empty = key.decrypt(3, header, only_tag);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_P(EveryQuicKind, AnyFlippedByteOfPacketIsRefused) {
  const QuicPacketKey key = packet_key();
  const Bytes header = counting(0xc0, 12);
  Bytes sealed = counting(0x10, 24);
  const auto tag = key.encrypt(77, header, sealed);
  ASSERT_TRUE(tag.has_value());
  sealed.insert(sealed.end(), tag->begin(), tag->end());
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes damaged = sealed;
    damaged[i] ^= 0x20;
    const auto result = key.decrypt(77, header, damaged);
    ASSERT_FALSE(result.has_value()) << i;
    EXPECT_EQ(result.error().kind, ErrorKind::DecryptError);
  }
  for (std::size_t i = 0; i < header.size(); ++i) {
    Bytes copy = sealed;
    Bytes damaged = header;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(key.decrypt(77, damaged, copy).has_value()) << i;
  }
  Bytes copy = sealed;
  EXPECT_FALSE(key.decrypt(78, header, copy).has_value());
  const auto opened = key.decrypt(77, header, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), counting(0x10, 24));
}

TEST_P(EveryQuicKind, PerPathFormsAreRefused) {
  const QuicPacketKey key = packet_key();
  Bytes payload(20, 1);
  const auto sealed = key.encrypt_for_path(1, 0, {}, payload);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().kind, ErrorKind::EncryptError);
  EXPECT_EQ(payload, Bytes(20, 1));
  const auto opened = key.decrypt_for_path(1, 0, {}, payload);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ErrorKind::DecryptError);
}

INSTANTIATE_TEST_SUITE_P(, EveryQuicKind, ::testing::ValuesIn(kAllAeadKinds), aead_name);

}  // namespace
}  // namespace lumbrake::crypto
