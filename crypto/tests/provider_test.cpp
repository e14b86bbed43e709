// The provider value and its four suites, with one suite of checks run over every suite:
// key schedule over the suite's MAC, record protection and QUIC protection end to end.
#include "crypto/provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/hkdf.h"
#include "crypto/suites.h"
#include "crypto_test_util.h"

namespace lumbrake::crypto {
namespace {

using namespace testing;  // the helpers of test_util.h

TEST(Provider, OffersTheFourSuitesInOrder) {
  const Provider provider = make_crypto_provider();
  ASSERT_EQ(provider.cipher_suites.size(), 4u);
  const std::array<std::uint16_t, 4> codes = {0xFFED, 0x1303, 0x1302, 0x1301};
  const std::array<std::string_view, 4> names = {
      "TLS13_CHACHA20_POLY1305_BLAKE3", "TLS13_CHACHA20_POLY1305_SHA256",
      "TLS13_AES_256_GCM_SHA384", "TLS13_AES_128_GCM_SHA256"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(provider.cipher_suites[i]->code_point, codes[i]);
    EXPECT_EQ(provider.cipher_suites[i]->name, names[i]);
    EXPECT_EQ(find_suite(codes[i]), provider.cipher_suites[i]);
  }
  EXPECT_EQ(provider.cipher_suites[0], &kTls13ChaCha20Poly1305Blake3);
  EXPECT_EQ(provider.cipher_suites[3], &kTls13Aes128GcmSha256);
  EXPECT_EQ(find_suite(0x1304), nullptr);
  EXPECT_EQ(find_suite(0x0000), nullptr);

  ASSERT_EQ(provider.kx_groups.size(), 1u);
  EXPECT_EQ(provider.kx_groups[0], &kX25519);
  EXPECT_EQ(provider.signature_verification, &signature_verification_table());

  // A fresh list on each call, holding the same shared constants.
  const Provider again = make_crypto_provider();
  EXPECT_NE(again.cipher_suites.data(), provider.cipher_suites.data());
  EXPECT_EQ(again.cipher_suites, provider.cipher_suites);
}

TEST(Provider, ServerPreferenceLeadsWithAesGcmOnlyWithAesInstructions) {
  const std::vector<std::uint16_t> with_aes = {0x1301, 0x1302, 0xFFED, 0x1303};
  const std::vector<std::uint16_t> without_aes = {0xFFED, 0x1303, 0x1302, 0x1301};
  for (const bool hardware_aes : {true, false}) {
    std::vector<std::uint16_t> codes;
    for (const CipherSuite* suite : server_suite_preference(hardware_aes)) {
      codes.push_back(suite->code_point);
      EXPECT_EQ(find_suite(suite->code_point), suite);
    }
    EXPECT_EQ(codes, hardware_aes ? with_aes : without_aes) << "hardware_aes " << hardware_aes;
  }
}

TEST(Provider, SuitesCarryTheirAlgorithms) {
  struct Row {
    const CipherSuite* suite;
    HashKind hash;
    AeadKind aead;
    std::size_t hash_len, key_len;
  };
  const Row rows[] = {
      {&kTls13ChaCha20Poly1305Blake3, HashKind::Blake3, AeadKind::ChaCha20Poly1305, 32, 32},
      {&kTls13ChaCha20Poly1305Sha256, HashKind::Sha256, AeadKind::ChaCha20Poly1305, 32, 32},
      {&kTls13Aes256GcmSha384, HashKind::Sha384, AeadKind::Aes256Gcm, 48, 32},
      {&kTls13Aes128GcmSha256, HashKind::Sha256, AeadKind::Aes128Gcm, 32, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.suite->name));
    EXPECT_EQ(row.suite->hash, &hash_algorithm(row.hash));
    EXPECT_EQ(row.suite->mac, &mac_algorithm(row.hash));
    EXPECT_EQ(row.suite->aead, &aead_algorithm(row.aead));
    EXPECT_EQ(row.suite->quic, &quic_protection(row.aead));
    EXPECT_EQ(row.suite->hash->output_len, row.hash_len);
    EXPECT_EQ(row.suite->mac->output_len, row.hash_len);
    EXPECT_EQ(row.suite->aead->key_len, row.key_len);
    EXPECT_EQ(row.suite->quic->key_len(), row.key_len);
    EXPECT_EQ(row.suite->record_limit, UINT64_MAX);
  }
  // The two ChaCha20 suites share one QUIC protection object.
  EXPECT_EQ(kTls13ChaCha20Poly1305Blake3.quic, kTls13ChaCha20Poly1305Sha256.quic);
}

TEST(Provider, FillsRandomBytes) {
  const Provider provider = make_crypto_provider();
  Bytes a(64, 0);
  Bytes b(64, 0);
  ASSERT_TRUE(provider.fill_random(a).has_value());
  ASSERT_TRUE(provider.fill_random(b).has_value());
  EXPECT_NE(a, Bytes(64, 0));
  EXPECT_NE(a, b);
  EXPECT_TRUE(provider.fill_random({}).has_value());
}

TEST(Provider, LoadsPrivateKeys) {
  const Provider provider = make_crypto_provider();
  const Bytes v1 = from_hex(
      "302e020100300506032b6570042204209d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae"
      "7f60");
  const auto signer = provider.load_private_key(v1);
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ((*signer)->sign({})->size(), 64u);
  const auto refused = provider.load_private_key(from_hex("3000"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("failed to decrypt private key: ", 0), 0u);
}

// ---- one suite of checks over every cipher suite ----

class EverySuite : public ::testing::TestWithParam<const CipherSuite*> {
 protected:
  const CipherSuite& suite() const { return *GetParam(); }

  // A traffic secret made the way the key schedule makes one: Extract over a zero IKM, then
  // Derive-Secret-like expansion with the transcript hash of some messages.
  Bytes traffic_secret() const {
    const Bytes zeros(suite().hash->output_len, 0);
    const Bytes early = hkdf_extract(*suite().mac, std::nullopt, zeros);
    EXPECT_EQ(early.size(), suite().hash->output_len);
    const Bytes transcript = suite().hash->hash(as_bytes("ClientHello ServerHello"));
    auto secret = hkdf_expand_label(*suite().mac, early, "c hs traffic", transcript,
                                    suite().hash->output_len);
    EXPECT_TRUE(secret.has_value());
    return *secret;
  }
};

TEST_P(EverySuite, KeyScheduleOutputsHaveTheHashLength) {
  const Bytes secret = traffic_secret();
  ASSERT_EQ(secret.size(), suite().hash->output_len);
  const auto finished_key =
      hkdf_expand_label(*suite().mac, secret, "finished", {}, suite().hash->output_len);
  ASSERT_TRUE(finished_key.has_value());
  const Bytes verify_data =
      suite().mac->keyed(*finished_key)->tag(suite().hash->hash(as_bytes("transcript")));
  EXPECT_EQ(verify_data.size(), suite().hash->output_len);
  // Different labels give different secrets.
  EXPECT_NE(*hkdf_expand_label(*suite().mac, secret, "key", {}, 16),
            *hkdf_expand_label(*suite().mac, secret, "iv", {}, 16));
}

TEST_P(EverySuite, RecordProtectionRoundTrip) {
  const Bytes secret = traffic_secret();
  const Bytes key = *hkdf_expand_label(*suite().mac, secret, "key", {}, suite().aead->key_len);
  const Bytes iv = *hkdf_expand_label(*suite().mac, secret, "iv", {}, 12);
  const auto encrypter = suite().aead->make_encrypter(key, iv);
  const auto decrypter = suite().aead->make_decrypter(key, iv);
  ASSERT_TRUE(encrypter.has_value() && decrypter.has_value());
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    const Bytes plaintext = counting(static_cast<std::uint8_t>(seq), 300);
    const auto record = encrypter->encrypt(plaintext, 0x16, seq);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->size(), 5 + 300 + 1 + 16);
    const auto opened = decrypter->decrypt(*record, seq);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->content, plaintext);
    EXPECT_EQ(opened->content_type, 0x16);
  }
}

TEST_P(EverySuite, QuicPacketRoundTripWithKeysFromTheSuite) {
  const Bytes secret = traffic_secret();
  const QuicProtection& quic = *suite().quic;
  const auto packet_key =
      quic.make_packet_key(*hkdf_expand_label(*suite().mac, secret, "quic key", {}, quic.key_len()),
                           *hkdf_expand_label(*suite().mac, secret, "quic iv", {}, 12));
  const auto header_key =
      quic.make_header_key(*hkdf_expand_label(*suite().mac, secret, "quic hp", {}, quic.key_len()));
  ASSERT_TRUE(packet_key.has_value() && header_key.has_value());

  // A short-header packet: first byte, 8-byte connection ID, 2-byte packet number.
  Bytes packet = from_hex("41 0102030405060708 0abc");
  const std::size_t pn_offset = 9;
  const Bytes header = packet;
  const Bytes payload = counting(0x61, 40);
  packet.insert(packet.end(), payload.begin(), payload.end());
  const auto tag = packet_key->encrypt(0xabc, header, std::span(packet).subspan(header.size()));
  ASSERT_TRUE(tag.has_value());
  packet.insert(packet.end(), tag->begin(), tag->end());
  const Bytes sample(packet.begin() + pn_offset + 4, packet.begin() + pn_offset + 20);
  ASSERT_TRUE(
      header_key->apply_protection(sample, packet[0], std::span(packet).subspan(pn_offset, 2))
          .has_value());

  ASSERT_TRUE(
      header_key->remove_protection(sample, packet[0], std::span(packet).subspan(pn_offset, 4))
          .has_value());
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 11), header);
  const auto plain = packet_key->decrypt(0xabc, header, std::span(packet).subspan(11));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), payload);
}

INSTANTIATE_TEST_SUITE_P(, EverySuite, ::testing::ValuesIn(kAllCipherSuites),
                         [](const ::testing::TestParamInfo<const CipherSuite*>& param) {
                           return "Suite" + std::to_string(param.param->code_point);
                         });

}  // namespace
}  // namespace lumbrake::crypto
