// Key-based trust: certificates are vouched for by the Ed25519 key they carry, never by a
// certificate authority, a name or a validity period.
//
//  - SelfSignedCertificateVerifier: the client's check of the server: the certificate must
//    carry exactly the pinned key ("Public Key Mismatch" otherwise), and the CertificateVerify
//    must be an ed25519 signature by it.
//  - ClientKeyVerifier: the server's check of a client certificate: any Ed25519 key, or only
//    keys on a list, checked after the CertificateVerify signature.
//  - make_self_signed_certificate / make_client_certificate: the self-signed X.509 certificate
//    and version 2 PKCS#8 document for an Ed25519 key; the client presents one for its key, the
//    server one for its own.
//  - make_certified_key: a 32-byte seed turned into the certificate and signer that an
//    EngineConfig presents.
//
// Thread safety: the verifiers are immutable and may be called from any thread at once;
// the certificate functions have no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/provider.h"
#include "crypto/sign.h"
#include "tls13/engine.h"
#include "tls13/verifier.h"

namespace lumbrake::tls13 {

// Ed25519KeyVerifier: what both verifiers share: the signature schemes they accept
// ([ed25519]) and the TLS 1.3 CertificateVerify check through the provider's table
// (`algorithms`), which fails with decrypt_error.
class Ed25519KeyVerifier : public CertificateVerifier {
 public:
  std::vector<std::uint16_t> supported_verify_schemes() const override { return schemes; }
  Result<void> verify_tls13_signature(ByteView message, ByteView end_entity, std::uint16_t scheme,
                                      ByteView signature) const override;

  const crypto::SignatureVerificationTable* const algorithms;
  const std::vector<std::uint16_t> schemes;

 protected:
  explicit Ed25519KeyVerifier(const crypto::SignatureVerificationTable& table);
};

class SelfSignedCertificateVerifier final : public Ed25519KeyVerifier {
 public:
  // A verifier pinned to the 32-byte Ed25519 `server_public_key`, checking signatures with
  // `table` (the provider's signature-verification table); schemes = [ed25519].
  static std::shared_ptr<const SelfSignedCertificateVerifier> create(
      ByteView server_public_key, const crypto::SignatureVerificationTable& table);

  SelfSignedCertificateVerifier(const crypto::SignatureVerificationTable& table,
                                ByteView server_public_key);

  // Only the end-entity certificate is read: its subjectPublicKey must equal
  // expected_key_bytes, else bad_certificate "Public Key Mismatch"; a certificate that does
  // not parse gives bad_certificate with the parser's message. Nothing else is checked.
  Result<void> verify_certificate(ByteView end_entity, std::span<const Bytes> intermediates,
                                  std::string_view server_name) const override;

  const Bytes expected_key_bytes;
};

class ClientKeyVerifier final : public Ed25519KeyVerifier {
 public:
  // Accepts a client certificate with any Ed25519 key when `allowed_keys` is nullopt, else
  // only one whose 32-byte key is on the list.
  ClientKeyVerifier(const crypto::SignatureVerificationTable& table,
                    std::optional<std::vector<Bytes>> allowed_keys);

  // Told of every client refused after it signed: its 32-byte key and the refusal. Called on
  // the handshake's thread; must be safe to call from several at once.
  using RefusalObserver = std::function<void(const Bytes& key, const TlsError& refusal)>;
  ClientKeyVerifier(const crypto::SignatureVerificationTable& table,
                    std::optional<std::vector<Bytes>> allowed_keys, RefusalObserver on_refused);

  // The certificate must parse and carry an Ed25519 key (bad_certificate otherwise).
  Result<void> verify_certificate(ByteView end_entity, std::span<const Bytes> intermediates,
                                  std::string_view server_name) const override;

  // The signature must verify, and then, with a list, the key must be on it. Either refusal is
  // access_denied; the messages differ for the local log ("client key is not allowed").
  Result<void> verify_tls13_signature(ByteView message, ByteView end_entity, std::uint16_t scheme,
                                      ByteView signature) const override;

  const std::optional<std::vector<Bytes>> allowed_keys;
  const RefusalObserver on_refused;
};

// The error of make_client_certificate.
struct ClientCertError {
  enum class Kind : std::uint8_t {
    Pkcs8,      // the key could not be encoded as a PKCS#8 document
    Generator,  // the certificate parameters, the key or the signing were refused
    Signer,     // the provider refused to load the key for signing
  };
  Kind kind;
  std::string message;  // "PKCS8: <detail>" or "certificate generator: <detail>"

  static ClientCertError pkcs8(std::string_view detail);
  static ClientCertError generator(std::string_view detail);
};

// A certificate (DER) and its private key as a version 2 PKCS#8 document (DER), ready for
// Provider::load_private_key.
struct CertificateDocuments {
  Bytes certificate;
  Bytes private_key;
};

// Builds the self-signed certificate for the Ed25519 key with the 32-byte `seed`, with
// subjectAltName entries for `alt_names` in order (see build_self_signed_certificate), and
// the key's version 2 PKCS#8 document (RFC 5958 OneAsymmetricKey with seed and public key).
// Deterministic: the same key and names give the same bytes.
Result<CertificateDocuments, ClientCertError> make_self_signed_certificate(
    ByteView seed, std::span<const std::string> alt_names);

// The client's certificate: make_self_signed_certificate under the name the client uses.
inline Result<CertificateDocuments, ClientCertError> make_client_certificate(
    ByteView seed, std::span<const std::string> alt_names) {
  return make_self_signed_certificate(seed, alt_names);
}

// The certified key of the Ed25519 key with the 32-byte `seed`: its self-signed certificate
// with `alt_names` (make_self_signed_certificate) and a signer loaded through `provider`. The
// PKCS#8 document is wiped once loaded. A failure to load has the provider's message.
Result<CertifiedKey, ClientCertError> make_certified_key(const crypto::Provider& provider,
                                                         ByteView seed,
                                                         std::span<const std::string> alt_names);

// The 32-byte Ed25519 public key of `seed`, or nullopt if OpenSSL refuses the seed.
std::optional<Bytes> ed25519_public_key_of(ByteView seed);

}  // namespace lumbrake::tls13
