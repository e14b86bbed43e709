#include "tls13/trust.h"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>

#include "tls13/x509.h"

namespace lumbrake::tls13 {

Ed25519KeyVerifier::Ed25519KeyVerifier(const crypto::SignatureVerificationTable& table)
    : algorithms(&table), schemes{crypto::kSchemeEd25519} {}

// The certificate's key (its SubjectPublicKeyInfo) must be one the table's verifier for
// `scheme` accepts, and the signature must verify under it.
Result<void> Ed25519KeyVerifier::verify_tls13_signature(ByteView message, ByteView end_entity,
                                                        std::uint16_t scheme,
                                                        ByteView signature) const {
  LB_ASSIGN_OR_RETURN(CertificateKey key, read_certificate_key(end_entity));
  auto verified = algorithms->verify_tls13(scheme, key.spki, message, signature);
  if (!verified) {
    return fail(Alert::DecryptError, "CertificateVerify: " + verified.error().message);
  }
  return {};
}

SelfSignedCertificateVerifier::SelfSignedCertificateVerifier(
    const crypto::SignatureVerificationTable& table, ByteView server_public_key)
    : Ed25519KeyVerifier(table),
      expected_key_bytes(server_public_key.begin(), server_public_key.end()) {}

std::shared_ptr<const SelfSignedCertificateVerifier> SelfSignedCertificateVerifier::create(
    ByteView server_public_key, const crypto::SignatureVerificationTable& table) {
  return std::make_shared<const SelfSignedCertificateVerifier>(table, server_public_key);
}

Result<void> SelfSignedCertificateVerifier::verify_certificate(ByteView end_entity,
                                                               std::span<const Bytes>,
                                                               std::string_view) const {
  LB_ASSIGN_OR_RETURN(CertificateKey key, read_certificate_key(end_entity));
  if (key.public_key != expected_key_bytes) {
    return fail(Alert::BadCertificate, "Public Key Mismatch");
  }
  return {};
}

ClientKeyVerifier::ClientKeyVerifier(const crypto::SignatureVerificationTable& table,
                                     std::optional<std::vector<Bytes>> allowed)
    : ClientKeyVerifier(table, std::move(allowed), nullptr) {}

ClientKeyVerifier::ClientKeyVerifier(const crypto::SignatureVerificationTable& table,
                                     std::optional<std::vector<Bytes>> allowed,
                                     RefusalObserver observer)
    : Ed25519KeyVerifier(table),
      allowed_keys(std::move(allowed)),
      on_refused(std::move(observer)) {}

Result<void> ClientKeyVerifier::verify_certificate(ByteView end_entity, std::span<const Bytes>,
                                                   std::string_view) const {
  LB_ASSIGN_OR_RETURN(CertificateKey key, read_certificate_key(end_entity));
  auto ed25519 = crypto::ed25519_public_key_from_spki(key.spki);
  if (!ed25519) {
    return fail(Alert::BadCertificate, "client certificate: " + ed25519.error().message);
  }
  return {};
}

// The list is consulted only once the client has shown that it holds the key, and both
// refusals carry the same alert: a client without the private key cannot learn whether a
// public key is listed.
Result<void> ClientKeyVerifier::verify_tls13_signature(ByteView message, ByteView end_entity,
                                                       std::uint16_t scheme,
                                                       ByteView signature) const {
  LB_ASSIGN_OR_RETURN(CertificateKey key, read_certificate_key(end_entity));
  const auto refuse = [&](std::string why) {
    TlsError refusal = fail(Alert::AccessDenied, std::move(why));
    if (on_refused) on_refused(key.public_key, refusal);
    return refusal;
  };
  auto verified =
      Ed25519KeyVerifier::verify_tls13_signature(message, end_entity, scheme, signature);
  if (!verified) return refuse(std::move(verified).error().message);
  if (allowed_keys && std::find(allowed_keys->begin(), allowed_keys->end(), key.public_key) ==
                          allowed_keys->end()) {
    return refuse("client key is not allowed");
  }
  return {};
}

ClientCertError ClientCertError::pkcs8(std::string_view detail) {
  return {Kind::Pkcs8, "PKCS8: " + std::string(detail)};
}

ClientCertError ClientCertError::generator(std::string_view detail) {
  return {Kind::Generator, "certificate generator: " + std::string(detail)};
}

Result<CertifiedKey, ClientCertError> make_certified_key(const crypto::Provider& provider,
                                                         ByteView seed,
                                                         std::span<const std::string> alt_names) {
  auto documents = make_self_signed_certificate(seed, alt_names);
  if (!documents) return std::move(documents).error();
  auto signer = provider.load_private_key(documents->private_key);
  OPENSSL_cleanse(documents->private_key.data(), documents->private_key.size());
  if (!signer) return ClientCertError{ClientCertError::Kind::Signer, signer.error().message};
  return CertifiedKey{{std::move(documents->certificate)}, std::move(signer).value()};
}

std::optional<Bytes> ed25519_public_key_of(ByteView seed) {
  const auto public_key = crypto::ed25519_public_key_of_seed(seed);
  if (!public_key) return std::nullopt;
  return Bytes(public_key->begin(), public_key->end());
}

Result<CertificateDocuments, ClientCertError> make_self_signed_certificate(
    ByteView seed, std::span<const std::string> alt_names) {
  // 1. The key as a version 2 PKCS#8 document; the scratch encoding is wiped once copied.
  if (seed.size() != 32) {
    return ClientCertError::pkcs8("an Ed25519 key seed is 32 bytes");
  }
  const std::optional<Bytes> public_key = ed25519_public_key_of(seed);
  if (!public_key) {
    return ClientCertError::pkcs8("cannot derive the public key");
  }
  CertificateDocuments documents;
  documents.private_key = encode_ed25519_pkcs8(seed, *public_key);

  // 2.-4. Parameters, key pair, signature.
  auto certificate = build_self_signed_certificate(documents.private_key, alt_names);
  if (!certificate) {
    OPENSSL_cleanse(documents.private_key.data(), documents.private_key.size());
    return ClientCertError::generator(certificate.error());
  }
  documents.certificate = std::move(certificate).value();
  return documents;
}

}  // namespace lumbrake::tls13
