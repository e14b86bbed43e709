// Ed25519 signatures (RFC 8032): Ed25519Verifier and the SignatureVerificationTable the
// certificate verifier uses, the reader of Ed25519 private-key documents
// (parse_ed25519_private_key), ed25519_sign, and Ed25519Signer, a shared handle to one loaded
// signing key.
// The only signature scheme is ed25519 (0x0807); its public-key and signature algorithm
// identifiers are both id-Ed25519 (OID 1.3.101.112, DER 06 03 2B 65 70, no parameters).
//
// Thread safety: verifiers and the table are immutable constants; an Ed25519Signer is
// immutable after loading and shared between threads through std::shared_ptr. All may be used
// from any thread at once. An Ed25519PrivateKey is a plain value of one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/crypto_error.h"

namespace lumbrake::crypto {

inline constexpr std::uint16_t kSchemeEd25519 = 0x0807;

// DER of the id-Ed25519 object identifier.
inline constexpr std::array<std::uint8_t, 5> kIdEd25519Der = {0x06, 0x03, 0x2B, 0x65, 0x70};

// An Ed25519 signature is 64 bytes (R and S, RFC 8032 section 5.1.6).
inline constexpr std::size_t kEd25519SignatureSize = 64;

// A detached signature of a file: the file F is signed by the file F + kDetachedSignatureSuffix
// (on disk, or at a URL with the suffix appended), which holds the kEd25519SignatureSize bytes
// of the Ed25519 signature over all of F's bytes and nothing else.
inline constexpr std::string_view kDetachedSignatureSuffix = ".sig";

class Ed25519Verifier {
 public:
  // OK, or InvalidSignature when the key is not 32 bytes, the signature not 64 bytes, the key
  // not a curve point, S not below the group order, or the signature does not verify.
  Result<void> verify(ByteView public_key, ByteView message, ByteView signature) const;
};

extern const Ed25519Verifier kEd25519Verifier;

// The 32-byte Ed25519 key in a DER SubjectPublicKeyInfo whose algorithm is id-Ed25519 without
// parameters; InvalidKey for anything else.
Result<std::array<std::uint8_t, 32>> ed25519_public_key_from_spki(ByteView spki_der);

struct SignatureVerificationTable {
  std::vector<const Ed25519Verifier*> all;
  std::vector<std::pair<std::uint16_t, std::vector<const Ed25519Verifier*>>> mapping;

  // The TLS 1.3 CertificateVerify check: `scheme` must be in the mapping (else
  // InvalidSignature), the key comes from `spki_der` (InvalidKey if it is not an Ed25519 SPKI),
  // then the mapped verifier decides.
  Result<void> verify_tls13(std::uint16_t scheme, ByteView spki_der, ByteView message,
                            ByteView signature) const;
};

// The table: all [Ed25519Verifier], mapping [0x0807 -> [Ed25519Verifier]].
const SignatureVerificationTable& signature_verification_table();

// The 32-byte Ed25519 public key of a 32-byte `seed`; nullopt for another length or when
// OpenSSL refuses the seed.
std::optional<std::array<std::uint8_t, 32>> ed25519_public_key_of_seed(ByteView seed);

// The 64-byte Ed25519 signature of `message` under the key whose 32-byte seed is `seed`;
// InvalidKey for a seed of another length, General "signature operation failed" if the signing
// primitive fails.
Result<Bytes> ed25519_sign(ByteView seed, ByteView message);

// An Ed25519 key read out of a private-key document: its 32-byte seed and the public key that
// belongs to it. The seed is wiped when the value is destroyed.
struct Ed25519PrivateKey {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};

  Ed25519PrivateKey() = default;
  Ed25519PrivateKey(const Ed25519PrivateKey&) = default;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = default;
  ~Ed25519PrivateKey();
};

// Reads a private-key document in DER:
//  - PKCS#8 version 1 or 2 (RFC 5958) with algorithm id-Ed25519 -> the key (a version 2
//    public key, when present, must belong to the private key);
//  - PKCS#1 (RSAPrivateKey) -> General "ED25519 does not support PKCS#1 key";
//  - SEC1 (ECPrivateKey), another PKCS#8 algorithm or anything undecodable ->
//    General "failed to decrypt private key: <decoder message>".
Result<Ed25519PrivateKey> parse_ed25519_private_key(ByteView private_key_der);

// Ed25519Signer: one Ed25519 signing key, both as the loaded key and as the signer of one
// handshake. It does not export its public key.
class Ed25519Signer : public std::enable_shared_from_this<Ed25519Signer> {
 public:
  // Loads a private-key document in DER, with the outcomes of parse_ed25519_private_key.
  static Result<std::shared_ptr<const Ed25519Signer>> load(ByteView private_key_der);

  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;
  ~Ed25519Signer();  // wipes the key

  // Another handle to this key when `offered` contains 0x0807; null otherwise.
  std::shared_ptr<const Ed25519Signer> choose_scheme(std::span<const std::uint16_t> offered) const;
  std::uint16_t scheme() const { return kSchemeEd25519; }
  std::string_view algorithm() const { return "Ed25519"; }

  // ed25519_sign with this key.
  Result<Bytes> sign(ByteView message) const;

 private:
  explicit Ed25519Signer(std::span<const std::uint8_t, 32> seed);

  std::array<std::uint8_t, 32> seed_{};
};

}  // namespace lumbrake::crypto
