// Key-based trust: the self-signed certificate checked field by field with the openssl
// command-line tool, and the two verifiers against certificates made by OpenSSL directly.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "handshake_link.h"
#include "rfc8448_data.h"
#include "test_support/temp_dir.h"
#include "tls13/x509.h"

namespace lumbrake::tls13 {
namespace {

using test_support::counting_seed;
using test_support::from_hex;
using test_support::Identity;
using test_support::kClientNames;
using test_support::make_identity;
using test_support::to_hex;

// Runs a shell command and returns its standard output (standard error is merged).
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

using lumbrake::test_support::TempDir;

// Writes `bytes` to `name` in `dir` and returns the file's path.
std::string write(const TempDir& dir, const std::string& name, ByteView bytes) {
  lumbrake::test_support::write_file(dir / name, bytes);
  return (dir / name).string();
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(ClientCertificate, FieldsAsOpensslReadsThem) {
  const Identity id = make_identity(counting_seed(0x40), kClientNames);
  TempDir dir;
  const std::string der = write(dir, "cert.der", id.certificate);
  const std::string text = run("openssl x509 -inform DER -in " + der + " -noout -text");

  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ED25519"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = lumbrake self signed cert"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = lumbrake self signed cert"), std::string::npos) << text;
  EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("Public Key Algorithm: ED25519"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:lumbrake is short for sychronize, "
                      "DNS:IGNORE THE NAME, DETERMINE TRUST FROM THE KEY"),
            std::string::npos)
      << text;
  // Exactly one extension, the subject alternative name, not critical.
  EXPECT_EQ(count(text, "X509v3 "), 2u) << text;  // "X509v3 extensions:" and the SAN
  EXPECT_NE(text.find("X509v3 Subject Alternative Name: \n"), std::string::npos) << text;
  EXPECT_EQ(text.find("critical"), std::string::npos) << text;

  // The subject public key is ours.
  const std::string pub =
      run("openssl x509 -inform DER -in " + der +
          " -noout -pubkey | openssl pkey -pubin -outform DER | tail -c 32 | xxd -p -c 64");
  EXPECT_EQ(pub.substr(0, 64), to_hex(id.public_key));

  // Serial: the first 20 bytes of SHA-256(public key), top bit cleared.
  Bytes digest = crypto::hash_algorithm(crypto::HashKind::Sha256).hash(id.public_key);
  digest.resize(20);
  digest[0] &= 0x7F;
  std::string expected_serial = to_hex(digest);
  while (expected_serial.size() > 2 && expected_serial.compare(0, 2, "00") == 0) {
    expected_serial.erase(0, 2);
  }
  for (char& c : expected_serial)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run("openssl x509 -inform DER -in " + der + " -noout -serial"),
            "serial=" + expected_serial + "\n");

  // UTCTime for 1975, GeneralizedTime for 4096.
  const std::string asn1 = run("openssl asn1parse -inform DER -in " + der);
  EXPECT_NE(asn1.find("UTCTIME           :750101000000Z"), std::string::npos) << asn1;
  EXPECT_NE(asn1.find("GENERALIZEDTIME   :40960101000000Z"), std::string::npos) << asn1;
}

TEST(ClientCertificate, VerifiesWithItsOwnKey) {
  const Identity id = make_identity(counting_seed(0x41), kClientNames);
  TempDir dir;
  const std::string der = write(dir, "cert.der", id.certificate);
  const std::string pem = (dir / "cert.pem").string();
  run("openssl x509 -inform DER -in " + der + " -out " + pem);
  EXPECT_EQ(run("openssl verify -check_ss_sig -CAfile " + pem + " " + pem), pem + ": OK\n");

  // A flipped bit in the signature breaks it.
  Bytes broken = id.certificate;
  broken[broken.size() - 5] ^= 1;
  const std::string broken_pem = (dir / "broken.pem").string();
  run("openssl x509 -inform DER -in " + write(dir, "broken.der", broken) + " -out " + broken_pem);
  EXPECT_NE(run("openssl verify -check_ss_sig -CAfile " + broken_pem + " " + broken_pem),
            broken_pem + ": OK\n");
}

TEST(ClientCertificate, SameKeySameBytes) {
  const auto a = make_client_certificate(counting_seed(0x42), kClientNames);
  const auto b = make_client_certificate(counting_seed(0x42), kClientNames);
  const auto other = make_client_certificate(counting_seed(0x43), kClientNames);
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(a->certificate, b->certificate);
  EXPECT_EQ(a->private_key, b->private_key);
  EXPECT_NE(a->certificate, other->certificate);
  EXPECT_NE(a->private_key, other->private_key);
}

TEST(ClientCertificate, PrivateKeyIsAVersion2Pkcs8Document) {
  const Identity id = make_identity(counting_seed(0x44), kClientNames);
  const auto documents = make_client_certificate(id.seed, kClientNames);
  ASSERT_TRUE(documents);
  const Bytes& doc = documents->private_key;
  // SEQUENCE { INTEGER 1, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING seed },
  //            [1] BIT STRING { 0, public key } }
  Bytes expected = from_hex("3051 020101 300506032b6570 04220420");
  expected.insert(expected.end(), id.seed.begin(), id.seed.end());
  const Bytes tail = from_hex("812100");
  expected.insert(expected.end(), tail.begin(), tail.end());
  expected.insert(expected.end(), id.public_key.begin(), id.public_key.end());
  EXPECT_EQ(doc, expected);
  TempDir dir;
  const std::string asn1 = run("openssl asn1parse -inform DER -in " + write(dir, "key.der", doc));
  EXPECT_NE(asn1.find("INTEGER           :01"), std::string::npos) << asn1;
  EXPECT_NE(asn1.find("OBJECT            :ED25519"), std::string::npos) << asn1;
  EXPECT_NE(asn1.find("cont [ 1 ]"), std::string::npos) << asn1;
}

TEST(ClientCertificate, AddressesBecomeIpEntriesAndNonAsciiIsRefused) {
  const Bytes seed(32, 5);
  const std::vector<std::string> names = {"127.0.0.1", "::1", "example"};
  auto documents = make_client_certificate(seed, names);
  ASSERT_TRUE(documents) << documents.error().message;
  TempDir dir;
  const std::string text = run("openssl x509 -inform DER -noout -text -in " +
                               write(dir, "cert.der", documents->certificate));
  EXPECT_NE(text.find("IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:example"),
            std::string::npos)
      << text;

  const std::vector<std::string> non_ascii = {
      "gr\xC3\xBC\xC3\x9F"
      "e"};
  auto refused = make_client_certificate(seed, non_ascii);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientCertError::Kind::Generator);
  EXPECT_EQ(refused.error().message, "certificate generator: alternative name is not plain ASCII");

  auto short_seed = make_client_certificate(Bytes(31, 5), kClientNames);
  ASSERT_FALSE(short_seed);
  EXPECT_EQ(short_seed.error().kind, ClientCertError::Kind::Pkcs8);
  EXPECT_EQ(short_seed.error().message.rfind("PKCS8: ", 0), 0u);
}

// A certificate made by OpenSSL itself for `subject_key`, signed by `issuer_key`, with another
// name, an issuer no one knows and a validity that ended long ago.
Bytes foreign_certificate(EVP_PKEY* subject_key, EVP_PKEY* issuer_key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 77);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("evil.example"), -1, -1, 0);
  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Unknown CA"), -1, -1, 0);
  ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20010101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20020101000000Z");
  X509_set_pubkey(cert.get(), subject_key);
  X509_sign(cert.get(), issuer_key, nullptr);
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
PkeyPtr ed25519_key(std::uint8_t fill) {
  const Bytes seed(32, fill);
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32),
                 &EVP_PKEY_free);
}

TEST(SelfSignedCertificateVerifier, LooksOnlyAtTheKey) {
  const crypto::Provider provider = crypto::make_crypto_provider();
  PkeyPtr pinned = ed25519_key(1);
  PkeyPtr other = ed25519_key(2);
  Bytes pinned_public(32);
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(pinned.get(), pinned_public.data(), &len);

  auto verifier =
      SelfSignedCertificateVerifier::create(pinned_public, *provider.signature_verification);
  EXPECT_EQ(verifier->schemes, std::vector<std::uint16_t>{0x0807});
  EXPECT_EQ(verifier->supported_verify_schemes(), std::vector<std::uint16_t>{0x0807});
  EXPECT_EQ(verifier->expected_key_bytes, pinned_public);
  EXPECT_EQ(verifier->algorithms, provider.signature_verification);

  // Pinned key, wrong name, expired, unknown issuer, signed by someone else: accepted.
  EXPECT_TRUE(
      verifier->verify_certificate(foreign_certificate(pinned.get(), other.get()), {}, "lumbrake"));
  // Another key, however well formed: refused.
  auto mismatch =
      verifier->verify_certificate(foreign_certificate(other.get(), other.get()), {}, "lumbrake");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().alert, Alert::BadCertificate);
  EXPECT_EQ(mismatch.error().message, "Public Key Mismatch");
  // The RSA certificate of RFC 8448: also a mismatch.
  const Bytes rsa_message = from_hex(rfc8448::kCertificate);
  auto rsa = parse_certificate(ByteView(rsa_message).subspan(4));
  ASSERT_TRUE(rsa);
  EXPECT_EQ(verifier->verify_certificate(rsa->entries[0].data, {}, "").error().message,
            "Public Key Mismatch");
  // Not a certificate at all: the parser's message.
  auto garbage = verifier->verify_certificate(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, {}, "");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().alert, Alert::BadCertificate);
  EXPECT_NE(garbage.error().message.find("invalid certificate"), std::string::npos);
}

TEST(SelfSignedCertificateVerifier, SignatureCheckUsesTheTableAndTheCertificateKey) {
  const crypto::Provider provider = crypto::make_crypto_provider();
  const Identity server = make_identity(counting_seed(0x50), {"lumbrake"});
  const Identity stranger = make_identity(counting_seed(0x51), {"lumbrake"});
  auto verifier =
      SelfSignedCertificateVerifier::create(server.public_key, *provider.signature_verification);
  const Bytes message = from_hex("20202020 54 4c 53 00 aabbcc");
  const Bytes good = *server.signer->sign(message);
  const Bytes& cert = server.certificate;

  EXPECT_TRUE(verifier->verify_tls13_signature(message, cert, 0x0807, good));
  struct Case {
    const char* what;
    std::uint16_t scheme;
    Bytes signature;
    Bytes certificate;
  };
  const Case cases[] = {
      {"other scheme", 0x0804, good, cert},
      {"signed by another key", 0x0807, *stranger.signer->sign(message), cert},
      {"truncated signature", 0x0807, Bytes(good.begin(), good.end() - 1), cert},
      {"certificate of another key", 0x0807, good, stranger.certificate},
  };
  for (const Case& c : cases) {
    auto r = verifier->verify_tls13_signature(message, c.certificate, c.scheme, c.signature);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().alert, Alert::DecryptError) << c.what;
  }
}

TEST(ClientKeyVerifier, AcceptsAnyEd25519KeyOrOnlyListedOnes) {
  const crypto::Provider provider = crypto::make_crypto_provider();
  const Identity alice = make_identity(counting_seed(0x60), kClientNames);
  const Identity bob = make_identity(counting_seed(0x61), kClientNames);
  const ClientKeyVerifier any(*provider.signature_verification, std::nullopt);
  const ClientKeyVerifier only_alice(*provider.signature_verification,
                                     std::vector<Bytes>{alice.public_key});
  EXPECT_TRUE(any.verify_certificate(alice.certificate, {}, ""));
  EXPECT_TRUE(any.verify_certificate(bob.certificate, {}, ""));
  EXPECT_TRUE(only_alice.verify_certificate(alice.certificate, {}, ""));
  // The list is not consulted before the client has signed with the key.
  EXPECT_TRUE(only_alice.verify_certificate(bob.certificate, {}, ""));

  const Bytes message(100, 0x20);
  const auto verify = [&](const ClientKeyVerifier& verifier, const Identity& holder,
                          const Identity& signer) {
    return verifier.verify_tls13_signature(message, holder.certificate, crypto::kSchemeEd25519,
                                           *signer.signer->sign(message));
  };
  EXPECT_TRUE(verify(any, bob, bob));
  EXPECT_TRUE(verify(only_alice, alice, alice));
  auto refused = verify(only_alice, bob, bob);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().alert, Alert::AccessDenied);
  EXPECT_EQ(refused.error().message, "client key is not allowed");
  // A forged signature gets the same alert whether or not the key is listed.
  auto forged_listed = verify(only_alice, alice, bob);
  auto forged_unlisted = verify(only_alice, bob, alice);
  ASSERT_FALSE(forged_listed);
  ASSERT_FALSE(forged_unlisted);
  EXPECT_EQ(forged_listed.error().alert, Alert::AccessDenied);
  EXPECT_EQ(forged_unlisted.error().alert, Alert::AccessDenied);

  // An RSA certificate is no Ed25519 identity.
  const Bytes rsa_message = from_hex(rfc8448::kCertificate);
  auto rsa = parse_certificate(ByteView(rsa_message).subspan(4));
  ASSERT_TRUE(rsa);
  auto not_ed25519 = any.verify_certificate(rsa->entries[0].data, {}, "");
  ASSERT_FALSE(not_ed25519);
  EXPECT_EQ(not_ed25519.error().alert, Alert::BadCertificate);

  // The server can read the accepted key back from the certificate.
  auto key = read_certificate_key(alice.certificate);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key, alice.public_key);
}

}  // namespace
}  // namespace lumbrake::tls13
