// The key schedule, transcript and Finished computation against the RFC 8448 section 3 trace,
// and the same schedule over the other suites' hashes.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "handshake_link.h"
#include "rfc8448_data.h"
#include "tls13/extensions.h"
#include "tls13/handshake.h"
#include "tls13/key_schedule.h"
#include "tls13/messages.h"
#include "tls13/transcript.h"

namespace lumbrake::tls13 {
namespace {

using test_support::from_hex;
using test_support::to_hex;

// X25519(private, peer_public) with OpenSSL, independently of the provider (whose ephemeral
// keys are always random).
Bytes x25519(ByteView private_key, ByteView peer_public) {
  using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  // Raw X25519 keys are plain 32-byte strings. A key that fails to load leaves a null handle.
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()),
           &EVP_PKEY_free);
  Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(own.get(), nullptr), &EVP_PKEY_CTX_free);
  // An X25519 shared secret is 32 bytes for every key pair. EVP_PKEY_derive reads len as the
  // buffer's capacity and then stores the written length in it.
  Bytes out(32);
  std::size_t len = out.size();
  // The order is fixed: the context must be initialised for derivation before it accepts a peer,
  // and the peer must be set before deriving. A failure gives an empty result instead of stopping
  // the test, so the caller notices it only by comparing with a known secret.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    return {};
  }
  return out;
}

// Drops the four-byte handshake header, one byte of type and three of length, because the parsers
// take only the body. The input must hold at least those four bytes. The transcript hashes whole
// messages, so it is fed from_hex output directly.
Bytes body_of(std::string_view message_hex) {
  Bytes raw = from_hex(message_hex);
  return Bytes(raw.begin() + 4, raw.end());
}

TEST(Rfc8448SimpleHandshake, KeyScheduleTranscriptAndFinished) {
  // The key shares come out of the trace's hellos, parsed by our codecs.
  auto client_hello = parse_client_hello(body_of(rfc8448::kClientHello));
  auto server_hello = parse_server_hello(body_of(rfc8448::kServerHello));
  ASSERT_TRUE(client_hello);
  ASSERT_TRUE(server_hello);
  EXPECT_EQ(server_hello->cipher_suite, 0x1301);
  auto client_shares =
      parse_client_key_shares(find_extension(client_hello->extensions, ext::kKeyShare)->body);
  auto server_share =
      parse_server_key_share(find_extension(server_hello->extensions, ext::kKeyShare)->body);
  ASSERT_TRUE(client_shares);
  ASSERT_TRUE(server_share);
  // Each side combines its own private key with the other's public share. Comparing with the trace
  // first matters: the check of the server's direction below compares only with this value, and
  // two empty results would be equal.
  const Bytes shared = x25519(from_hex(rfc8448::kClientPrivateKey), server_share->key_exchange);
  EXPECT_EQ(to_hex(shared), rfc8448::kSharedSecret);
  EXPECT_EQ(x25519(from_hex(rfc8448::kServerPrivateKey), (*client_shares)[0].key_exchange), shared);

  const crypto::CipherSuite* suite = crypto::find_suite(0x1301);
  ASSERT_NE(suite, nullptr);
  // The constructor already computes the early secret, so it can be read before any stage is
  // entered.
  KeySchedule schedule(*suite);
  EXPECT_EQ(to_hex(schedule.secret()), rfc8448::kEarlySecret);

  // The hellos are added before the hash is chosen, as in a real handshake.
  Transcript transcript;
  transcript.add(from_hex(rfc8448::kClientHello));
  transcript.add(from_hex(rfc8448::kServerHello));
  transcript.select(*suite->hash);

  // Entering a stage replaces the current secret, and derive_secret works from the current one.
  // The handshake traffic secrets must therefore be derived before enter_master.
  ASSERT_TRUE(schedule.enter_handshake(shared));
  EXPECT_EQ(to_hex(schedule.secret()), rfc8448::kHandshakeSecret);
  // This hash covers ClientHello and ServerHello only, so it has to be taken before the next
  // messages are added.
  const Bytes hello_hash = transcript.hash();
  auto client_hs = schedule.derive_secret(kClientHandshakeTrafficLabel, hello_hash);
  auto server_hs = schedule.derive_secret(kServerHandshakeTrafficLabel, hello_hash);
  ASSERT_TRUE(client_hs && server_hs);
  EXPECT_EQ(to_hex(*client_hs), rfc8448::kClientHandshakeTraffic);
  EXPECT_EQ(to_hex(*server_hs), rfc8448::kServerHandshakeTraffic);

  transcript.add(from_hex(rfc8448::kEncryptedExtensions));
  transcript.add(from_hex(rfc8448::kCertificate));
  transcript.add(from_hex(rfc8448::kCertificateVerify));
  // The server's Finished covers everything up to CertificateVerify but not itself, so the hash is
  // taken before that Finished joins the transcript. The MAC key comes from the server's handshake
  // traffic secret.
  auto server_finished = schedule.verify_data(*server_hs, transcript.hash());
  ASSERT_TRUE(server_finished);
  EXPECT_EQ(*server_finished, body_of(rfc8448::kServerFinished));

  transcript.add(from_hex(rfc8448::kServerFinished));
  ASSERT_TRUE(schedule.enter_master());
  EXPECT_EQ(to_hex(schedule.secret()), rfc8448::kMasterSecret);
  // One hash serves both the application secrets and the client's Finished, because the client
  // sends no other handshake message in between in this trace.
  const Bytes finished_hash = transcript.hash();
  auto client_ap = schedule.derive_secret(kClientApplicationTrafficLabel, finished_hash);
  auto server_ap = schedule.derive_secret(kServerApplicationTrafficLabel, finished_hash);
  ASSERT_TRUE(client_ap && server_ap);
  EXPECT_EQ(to_hex(*client_ap), rfc8448::kClientApplicationTraffic);
  EXPECT_EQ(to_hex(*server_ap), rfc8448::kServerApplicationTraffic);

  // The schedule is in the master stage by now, but verify_data takes its base secret as an
  // argument, so the client's handshake traffic secret still gives the right result.
  auto client_finished = schedule.verify_data(*client_hs, finished_hash);
  ASSERT_TRUE(client_finished);
  EXPECT_EQ(*client_finished, body_of(rfc8448::kClientFinished));
}

// The trace's server signs its CertificateVerify with RSA-PSS-SHA256 (0x0804); OpenSSL checks
// that signature over the content we build, which pins the signed-content construction to an
// independent implementation.
TEST(Rfc8448SimpleHandshake, CertificateVerifyContent) {
  // The signature covers the messages up to and including Certificate, so CertificateVerify itself
  // stays out of the transcript.
  Transcript transcript;
  for (std::string_view m : {rfc8448::kClientHello, rfc8448::kServerHello,
                             rfc8448::kEncryptedExtensions, rfc8448::kCertificate}) {
    transcript.add(from_hex(m));
  }
  transcript.select(*crypto::kTls13Aes128GcmSha256.hash);
  const Bytes content = certificate_verify_content(Role::Server, transcript.hash());
  // 64 spaces, the 33-character context string, one zero byte and a 32-byte SHA-256 hash make 130
  // bytes.
  EXPECT_EQ(content.size(), 64u + 33u + 1u + 32u);

  auto verify = parse_certificate_verify(body_of(rfc8448::kCertificateVerify));
  auto certificate = parse_certificate(body_of(rfc8448::kCertificate));
  ASSERT_TRUE(verify && certificate);
  EXPECT_EQ(verify->scheme, 0x0804);
  const Bytes& der = certificate->entries[0].data;
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  ASSERT_TRUE(cert);
  // Each call needs a fresh digest context, since a one-shot verification finishes it. pctx
  // belongs to that context and must not be freed separately. The PSS settings can be applied only
  // after the init call has produced pctx, and the salt is as long as the digest, 32 bytes.
  auto check = [&](const Bytes& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    return EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr,
                                X509_get0_pubkey(cert.get())) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
           EVP_DigestVerify(ctx.get(), verify->signature.data(), verify->signature.size(),
                            message.data(), message.size()) == 1;
  };
  EXPECT_TRUE(check(content));
  // The client's context string gives other content, which the signature does not cover.
  EXPECT_FALSE(check(certificate_verify_content(Role::Client, transcript.hash())));
}

// Skipping a stage and entering one twice are both refused. The refused enter_master leaves the
// schedule usable, as the enter_handshake after it still succeeds.
TEST(KeySchedule, StagesMustComeInOrder) {
  KeySchedule schedule(crypto::kTls13Aes128GcmSha256);
  auto early = schedule.enter_master();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().alert, Alert::InternalError);
  ASSERT_TRUE(schedule.enter_handshake(Bytes(32, 1)));
  EXPECT_FALSE(schedule.enter_handshake(Bytes(32, 1)));
}

// Secrets and Finished values are as long as the suite's hash output, for example 32 bytes with
// SHA-256, while the shared secret stays at 32 bytes whatever the hash. Only lengths are checked
// here, so the hashed inputs are arbitrary.
TEST(KeySchedule, EverySuiteGivesSecretsOfItsHashLength) {
  for (const crypto::CipherSuite* suite : crypto::kAllCipherSuites) {
    KeySchedule schedule(*suite);
    ASSERT_TRUE(schedule.enter_handshake(Bytes(32, 9)));
    auto secret =
        schedule.derive_secret(kClientHandshakeTrafficLabel, suite->hash->hash(Bytes{1, 2, 3}));
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), suite->hash->output_len) << suite->name;
    auto finished = schedule.verify_data(*secret, suite->hash->hash({}));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->size(), suite->hash->output_len) << suite->name;
  }
  // Different hash and MAC, different schedule: the BLAKE3 suite shares nothing with 0x1303
  // although both use ChaCha20-Poly1305.
  KeySchedule blake3(crypto::kTls13ChaCha20Poly1305Blake3);
  KeySchedule sha256(crypto::kTls13ChaCha20Poly1305Sha256);
  EXPECT_NE(to_hex(blake3.secret()), to_hex(sha256.secret()));
  // The trace uses 0x1301, yet its early secret matches here: that secret depends on the suite's
  // hash and not on its AEAD.
  EXPECT_EQ(to_hex(sha256.secret()), rfc8448::kEarlySecret);
}

}  // namespace
}  // namespace lumbrake::tls13
