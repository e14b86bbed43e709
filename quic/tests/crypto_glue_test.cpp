// The ngtcp2 crypto glue against RFC 9001 Appendix A: Initial secrets, packet keys (checked by
// sealing with OpenSSL directly under the RFC's key bytes), header-protection masks, the
// ChaCha20-Poly1305 short-header packet of A.5 and its "quic ku" key update.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "quic/crypto_glue.h"
#include "test_support/hex.h"

namespace lumbrake::quic {
namespace {

using test_support::from_hex;

// Independent reference: the AEAD straight from OpenSSL with the RFC's key.
Bytes openssl_seal(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& nonce, const Bytes& aad,
                   const Bytes& plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The result is ciphertext followed by the 16-byte tag, the layout seal_packet's output is
  // compared with.
  Bytes out(plaintext.size() + 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data()), 1);
  // A null output buffer marks this input as associated data, which has to go in before the
  // plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                              static_cast<int>(plaintext.size())),
            1);
  // The tag can be read only once the encryption is finalised; this call adds no ciphertext for an
  // AEAD.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Reference for the AES header-protection mask, which is the sample encrypted as one ECB block.
// One whole block goes in and comes out of the update call, so nothing is left to finalise.
Bytes aes_ecb_block(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(32);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, block.data(), 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

// XORs the packet number, big-endian, into the last 8 bytes of the IV, which must be 12 bytes
// long. With number 0x2700bff4, an IV ending 4a41c144 gives a nonce ending 6d417eb0.
Bytes nonce_for(const Bytes& iv, std::uint64_t packet_number) {
  Bytes nonce = iv;
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
  return nonce;
}

Bytes seal_with(const DirectionKeys& keys, const Bytes& nonce, const Bytes& aad,
                const Bytes& plaintext) {
  Bytes out(plaintext.size() + 16);
  auto sealed =
      seal_packet(out.data(), *keys.packet_ctx(), plaintext.data(), plaintext.size(), nonce, aad);
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function with a result; after a
  // failure the caller's comparison still runs on the buffer.
  EXPECT_TRUE(sealed.has_value());
  return out;
}

Bytes mask_with(const DirectionKeys& keys, const Bytes& sample) {
  Bytes mask(16);
  EXPECT_TRUE(header_mask(mask.data(), *keys.header_ctx(), sample.data()).has_value());
  // Header protection uses 5 bytes: one for the first header byte and up to four for the packet
  // number.
  mask.resize(5);
  return mask;
}

// RFC 9001 A.1: the keys of both sides for the client's DCID 0x8394c8f03e515708.
TEST(InitialKeys, MatchRfc9001AppendixA1) {
  const Bytes dcid = from_hex("83987db708c8b0e3");
  auto secrets = derive_initial_secrets(dcid);
  ASSERT_TRUE(secrets.has_value());
  EXPECT_EQ(secrets->client,
            from_hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  EXPECT_EQ(secrets->server,
            from_hex("3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"));

  // The secret is borrowed from `secrets`, which has to outlive the table.
  struct Side {
    const Bytes* secret;
    Bytes key, iv, hp;
  };
  const Side sides[] = {
      {&secrets->client, from_hex("1f5618da7f60945e5304e2d190aad669"),
       from_hex("fa044b2f42a3fd3b46fb255c"), from_hex("9f50449e04a0e810283a1e9933adedd2")},
      {&secrets->server, from_hex("cf3387e508d8f1cd226d14f0c5eb063d"),
       from_hex("0ac1493ca1905853b0bba03e"), from_hex("c206b8d9b9f0f37644430b490eeaa314")},
  };
  // The header ends in the four-byte packet number 00000002, hence the 2 given to nonce_for below.
  // Both sides can share this header, payload and sample because the results are compared with
  // OpenSSL's, not with a published packet.
  const Bytes aad = from_hex("c3000000010883987db708c8b0e30000449e00000002");
  const Bytes payload =
      from_hex("060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868");
  const Bytes sample = from_hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  for (const Side& side : sides) {
    auto keys = DirectionKeys::derive(crypto::kTls13Aes128GcmSha256, *side.secret);
    ASSERT_TRUE(keys.has_value());
    // Only the IV is compared directly. The packet and header keys sit inside cipher contexts, so
    // they are checked by what they produce.
    EXPECT_EQ(Bytes(keys->iv(), keys->iv() + keys->iv_len()), side.iv);
    const Bytes nonce = nonce_for(side.iv, 2);
    EXPECT_EQ(seal_with(*keys, nonce, aad, payload),
              openssl_seal(EVP_aes_128_gcm(), side.key, nonce, aad, payload));
    Bytes expected_mask = aes_ecb_block(EVP_aes_128_ecb(), side.hp, sample);
    expected_mask.resize(5);
    EXPECT_EQ(mask_with(*keys, sample), expected_mask);
  }
}

// RFC 9001 A.2: the client Initial's header-protection mask.
TEST(InitialKeys, ClientHeaderMaskMatchesRfc9001AppendixA2) {
  auto secrets = derive_initial_secrets(from_hex("83987db708c8b0e3"));
  ASSERT_TRUE(secrets.has_value());
  auto keys = DirectionKeys::derive(crypto::kTls13Aes128GcmSha256, secrets->client);
  ASSERT_TRUE(keys.has_value());
  // The expected mask is the RFC's own value, so this check does not depend on aes_ecb_block.
  EXPECT_EQ(mask_with(*keys, from_hex("d1b1c98dd7689fb8ec11d242b123dc9b")), from_hex("437b9aec36"));
}

// RFC 9001 A.5: the whole protected short-header packet, and the next key phase.
TEST(ApplicationKeys, ChaChaShortHeaderPacketMatchesRfc9001AppendixA5) {
  const crypto::CipherSuite& suite = crypto::kTls13ChaCha20Poly1305Sha256;
  const Bytes secret = from_hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  auto keys = DirectionKeys::derive(suite, secret);
  ASSERT_TRUE(keys.has_value());
  const Bytes iv = from_hex("e0459b3474bdd0e44a41c144");
  EXPECT_EQ(Bytes(keys->iv(), keys->iv() + keys->iv_len()), iv);

  // 654360564 is 0x2700bff4. The header carries only its low three bytes, 00bff4, while the nonce
  // needs the full number.
  const std::uint64_t packet_number = 654360564;
  const Bytes header = from_hex("4200bff4");
  const Bytes protected_payload =
      seal_with(*keys, nonce_for(iv, packet_number), header, from_hex("01"));
  EXPECT_EQ(protected_payload, from_hex("655e5cd55c41f69080575d7999c25a5bfb"));
  // The sample starts four bytes after the start of the packet number, whatever its real length.
  // This number takes three bytes, so one payload byte is skipped, and the remaining 16 of the 17
  // bytes (one of ciphertext, 16 of tag) are exactly one sample.
  const Bytes sample(protected_payload.begin() + 1, protected_payload.begin() + 17);
  EXPECT_EQ(mask_with(*keys, sample), from_hex("aefefe7d03"));

  auto next = next_traffic_secret(suite, secret);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, from_hex("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"));
}

TEST(CryptoContext, CarriesTheSuiteAndItsKeyLimits) {
  const ngtcp2_crypto_ctx gcm = make_crypto_ctx(crypto::kTls13Aes128GcmSha256);
  // Addresses are compared: the context must lead back to the same suite object, not to an equal
  // copy.
  EXPECT_EQ(&suite_of(gcm), &crypto::kTls13Aes128GcmSha256);
  EXPECT_EQ(gcm.aead.max_overhead, 16u);
  EXPECT_EQ(gcm.max_encryption, std::uint64_t{1} << 23);
  EXPECT_EQ(gcm.max_decryption_failure, std::uint64_t{1} << 52);
  const ngtcp2_crypto_ctx chacha = make_crypto_ctx(crypto::kTls13ChaCha20Poly1305Blake3);
  EXPECT_EQ(&suite_of(chacha), &crypto::kTls13ChaCha20Poly1305Blake3);
  // No limit in effect, since QUIC packet numbers run out at 2^62.
  EXPECT_EQ(chacha.max_encryption, UINT64_MAX);
  EXPECT_EQ(chacha.max_decryption_failure, std::uint64_t{1} << 36);
}

TEST(PacketProtection, OpenRejectsATamperedPacketAndRestoresAGoodOne) {
  // 48 bytes is the length of a SHA-384 traffic secret, as this suite's hash requires.
  auto keys = DirectionKeys::derive(crypto::kTls13Aes256GcmSha384, Bytes(48, 0x5a));
  ASSERT_TRUE(keys.has_value());
  const Bytes nonce(12, 0x01);
  const Bytes aad = from_hex("40aabbcc");
  const Bytes plaintext = from_hex("0102030405060708090a");
  Bytes packet = seal_with(*keys, nonce, aad, plaintext);
  Bytes opened(packet.size());
  ASSERT_TRUE(
      open_packet(opened.data(), *keys->packet_ctx(), packet.data(), packet.size(), nonce, aad)
          .has_value());
  // The packet is 26 bytes, 10 of ciphertext and 16 of tag, so only the first 10 bytes of the
  // output are plaintext.
  EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 10), plaintext);
  // Flips one ciphertext bit and leaves the tag alone, so authentication must fail. The good open
  // comes first because this changes the packet, and the second open writes over its own input.
  packet[3] ^= 0x80;
  EXPECT_FALSE(
      open_packet(packet.data(), *keys->packet_ctx(), packet.data(), packet.size(), nonce, aad)
          .has_value());
}

}  // namespace
}  // namespace lumbrake::quic
