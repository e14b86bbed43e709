// X.509 for key-based trust, on OpenSSL: reading the key out of a DER certificate, and
// building the self-signed Ed25519 certificate this system presents (one common name, fixed
// validity 1975-01-01 to 4096-01-01, a serial number derived from the key, a single
// non-critical subjectAltName extension).
//
// Thread safety: free functions without shared state (OpenSSL's error queue is per thread).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "crypto/crypto_error.h"
#include "tls13/alert.h"

namespace lumbrake::tls13 {

using crypto::Bytes;
using crypto::ByteView;

// The common name in the subject and issuer of the certificates built here.
inline constexpr std::string_view kSelfSignedCommonName = "lumbrake self signed cert";

// The key of a certificate: the contents of its subjectPublicKey bit string (for Ed25519 the
// 32 raw key bytes) and its whole SubjectPublicKeyInfo in DER.
struct CertificateKey {
  Bytes public_key;
  Bytes spki;
};

// Parses a DER certificate (trailing bytes refused) and returns its key. Fails with
// bad_certificate and OpenSSL's parser message.
Result<CertificateKey> read_certificate_key(ByteView certificate_der);

// The serial number of a certificate for `public_key`: the first 20 bytes of
// SHA-256(public_key) with the top bit of the first byte cleared.
Bytes serial_for_key(ByteView public_key);

// The version 2 PKCS#8 document (RFC 5958 OneAsymmetricKey, RFC 8410) of the Ed25519 key
// with the 32-byte `seed` and `public_key`:
//   SEQUENCE { INTEGER 1, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING seed },
//              [1] IMPLICIT BIT STRING public_key }
// The scratch buffer it is assembled in is wiped once copied out.
Bytes encode_ed25519_pkcs8(ByteView seed, ByteView public_key);

// Builds and signs the self-signed certificate (DER) for the Ed25519 key in `pkcs8_der` (a
// document made by encode_ed25519_pkcs8, or any version 1 or 2 document that
// crypto::parse_ed25519_private_key reads), with one subjectAltName entry per name in order:
// an iPAddress entry for a text that parses as an IPv4 or IPv6 address, a dNSName entry
// otherwise. A name that is not plain ASCII, a key that does not load (the reader's message)
// or a failure of OpenSSL gives the reason as text.
Result<Bytes, std::string> build_self_signed_certificate(ByteView pkcs8_der,
                                                         std::span<const std::string> alt_names);

}  // namespace lumbrake::tls13
