/*
 * Wraps OpenSSL's C interface to pull the public key out of a received certificate and to build
 * and sign a new one from a private key document. OpenSSL objects sit in unique_ptrs that carry
 * the matching free function, so an early return releases them, and DER buffers allocated by
 * OpenSSL pass through one helper that copies and frees them. Building goes from names to key to
 * fields to signature to encoding, and the first stage that fails ends it with a reason in text.
 */
#include "tls13/x509.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/sign.h"

namespace lumbrake::tls13 {

namespace {

// The free function is a template argument, so the deleter has no state and each pointer type is
// tied to its one correct way of being freed.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME_free>>;

// The oldest error of OpenSSL's queue as text (the queue is cleared), or `fallback`.
std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  // Dropping the remaining entries keeps them from turning up as the reason for a later, unrelated
  // failure.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(fallback) + ": " + text.data();
}

// Takes over the result of an i2d call: `len` is its return value, zero or negative on failure,
// and `data` is the buffer OpenSSL allocated, freed here on both paths. A null `data` is fine,
// since OPENSSL_free ignores it.
Result<Bytes> der_of(int len, unsigned char* data) {
  Bytes out;
  if (len > 0) out.assign(data, data + len);
  OPENSSL_free(data);
  if (len <= 0) return fail(Alert::InternalError, openssl_error("DER encoding failed"));
  return out;
}

// An alternative name as a GENERAL_NAME: iPAddress for an address text, dNSName otherwise.
Result<GeneralNamePtr, std::string> general_name(const std::string& text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the comparison. An IA5String holds 7-bit characters only.
  if (!std::all_of(text.begin(), text.end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string("alternative name is not plain ASCII");
  }
  GeneralNamePtr name(GENERAL_NAME_new());
  ASN1_STRING* value = nullptr;
  int type = GEN_DNS;
  std::array<unsigned char, 16> address{};
  if (inet_pton(AF_INET, text.c_str(), address.data()) == 1) {
    type = GEN_IPADD;
    value = ASN1_OCTET_STRING_new();
    if (value != nullptr) ASN1_STRING_set(value, address.data(), 4);
  } else if (inet_pton(AF_INET6, text.c_str(), address.data()) == 1) {
    type = GEN_IPADD;
    value = ASN1_OCTET_STRING_new();
    if (value != nullptr) ASN1_STRING_set(value, address.data(), 16);
  } else {
    value = ASN1_IA5STRING_new();
    if (value != nullptr) ASN1_STRING_set(value, text.data(), static_cast<int>(text.size()));
  }
  if (!name || value == nullptr) {
    // Until it is attached to the name, `value` has no owner and must be freed by hand; a null
    // pointer is accepted.
    ASN1_STRING_free(value);
    return openssl_error("out of memory");
  }
  // From here the name owns `value`, and freeing the name frees both.
  GENERAL_NAME_set0_value(name.get(), type, value);
  return name;
}

Result<GeneralNamesPtr, std::string> general_names(std::span<const std::string> alt_names) {
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return openssl_error("out of memory");
  for (const std::string& text : alt_names) {
    auto name = general_name(text);
    if (!name) return std::move(name).error();
    // The unique_ptr still owns the name during the push, so a failed push frees it. Releasing it
    // only after success prevents both a leak and a double free.
    if (sk_GENERAL_NAME_push(names.get(), name->get()) == 0) return openssl_error("out of memory");
    (void)name->release();  // now owned by the stack
  }
  return names;
}

// Fixed parts of the version 2 Ed25519 PKCS#8 document (83 bytes): what comes before the
// seed and what comes between the seed and the public key.
constexpr std::array<std::uint8_t, 16> kPkcs8V2Head = {
    0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 3> kPkcs8PublicKeyHead = {0x81, 0x21, 0x00};
// 16 + 32 + 3 + 32 = 83 bytes.
constexpr std::size_t kPkcs8V2Len = kPkcs8V2Head.size() + 32 + kPkcs8PublicKeyHead.size() + 32;

}  // namespace

// Both inputs must be exactly 32 bytes, because the copies run for the length of the input into a
// fixed array. The seed then starts at offset 16 and the public key at 16 + 32 + 3 = 51.
Bytes encode_ed25519_pkcs8(ByteView seed, ByteView public_key) {
  std::array<std::uint8_t, kPkcs8V2Len> scratch{};
  auto out = std::copy(kPkcs8V2Head.begin(), kPkcs8V2Head.end(), scratch.begin());
  out = std::copy(seed.begin(), seed.end(), out);
  out = std::copy(kPkcs8PublicKeyHead.begin(), kPkcs8PublicKeyHead.end(), out);
  std::copy(public_key.begin(), public_key.end(), out);
  Bytes document(scratch.begin(), scratch.end());
  // OPENSSL_cleanse is used because a plain memset on a buffer about to go out of scope may be
  // optimized away. The returned document still contains the seed.
  OPENSSL_cleanse(scratch.data(), scratch.size());
  return document;
}

Result<CertificateKey> read_certificate_key(ByteView certificate_der) {
  // d2i_X509 takes its length as a long, which has only 32 bits on some platforms; this bound
  // keeps the cast exact.
  if (certificate_der.size() > 0x7FFFFFFF)
    return fail(Alert::BadCertificate, "certificate too large");
  const unsigned char* p = certificate_der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())));
  if (!cert) return fail(Alert::BadCertificate, openssl_error("invalid certificate"));
  // d2i_X509 moves `p` past what it parsed, so any other end position means extra bytes follow the
  // certificate.
  if (p != certificate_der.data() + certificate_der.size()) {
    return fail(Alert::BadCertificate, "invalid certificate: trailing data");
  }
  CertificateKey key;
  // `bits` points into `cert` and is not freed separately; the bytes are copied before `cert` goes
  // away.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
  if (bits == nullptr) return fail(Alert::BadCertificate, "invalid certificate: no public key");
  const unsigned char* data = ASN1_STRING_get0_data(bits);
  key.public_key.assign(data, data + ASN1_STRING_length(bits));
  // A null output pointer tells OpenSSL to allocate the buffer itself, which der_of then frees.
  unsigned char* spki = nullptr;
  const int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  LB_ASSIGN_OR_RETURN(key.spki, der_of(spki_len, spki));
  return key;
}

Bytes serial_for_key(ByteView public_key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(public_key.data(), public_key.size(), digest.data());
  Bytes serial(digest.begin(), digest.begin() + 20);
  // DER integers are signed, so a set top bit would need an extra leading zero byte and push the
  // serial past the 20 bytes RFC 5280 allows. For example, A3 becomes 23.
  serial[0] &= 0x7F;
  return serial;
}

Result<Bytes, std::string> build_self_signed_certificate(ByteView pkcs8_der,
                                                         std::span<const std::string> alt_names) {
  // The parameters first, then the key, then the signature.
  auto names = general_names(alt_names);
  if (!names) return std::move(names).error();

  // The provider's reader of key documents: OpenSSL 3.0 cannot decode version 2 itself.
  auto document = crypto::parse_ed25519_private_key(pkcs8_der);
  if (!document) return std::move(document).error().message;
  // A reference into `document`, which has to outlive its use on the next line.
  const auto& seed = document->seed;
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return openssl_error("cannot load the key pair");

  X509Ptr cert(X509_new());
  NamePtr name(X509_NAME_new());
  const Bytes serial_bytes = serial_for_key(document->public_key);
  BignumPtr serial(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
  if (!cert || !name || !serial) return openssl_error("out of memory");
  const std::string common_name(kSelfSignedCommonName);
  // The chain stops at the first call that fails. The same name is set as subject and issuer, each
  // call taking its own copy, and with no alternative names the extension is left out rather than
  // added empty.
  const bool built =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) == 1 &&
      X509_set_subject_name(cert.get(), name.get()) == 1 &&
      X509_set_issuer_name(cert.get(), name.get()) == 1 &&
      // UTCTime for 1975, GeneralizedTime for 4096, as RFC 5280 section 4.1.2.5 requires.
      ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1 &&
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1 &&
      X509_set_pubkey(cert.get(), key.get()) == 1 &&
      (alt_names.empty() || X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names->get(), 0,
                                              X509V3_ADD_DEFAULT) == 1);
  if (!built) return openssl_error("cannot set the certificate fields");
  // Signing comes after all fields are set, since the signature covers them. The digest is null
  // because Ed25519 does its own hashing and OpenSSL refuses a separate one.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) return openssl_error("signing failed");

  unsigned char* der = nullptr;
  const int der_len = i2d_X509(cert.get(), &der);
  auto encoded = der_of(der_len, der);
  if (!encoded) return std::move(encoded).error().message;
  return std::move(encoded).value();
}

}  // namespace lumbrake::tls13
