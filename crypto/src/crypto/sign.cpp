#include "crypto/sign.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "crypto/ossl.h"

namespace lumbrake::crypto {

namespace {

constexpr std::size_t kKeyLen = 32;

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagOid = 0x06;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagAttributes = 0xA0;         // [0] IMPLICIT SET OF Attribute
constexpr std::uint8_t kTagPublicKey = 0x81;          // [1] IMPLICIT BIT STRING (RFC 5958)
constexpr std::uint8_t kTagPublicKeyExplicit = 0xA1;  // [1] wrapping a BIT STRING, as some write it

// Reads DER elements (definite lengths of at most 2 length bytes; keys are small) one after
// another from a byte range.
class DerReader {
 public:
  explicit DerReader(ByteView data) : rest_(data) {}

  bool empty() const { return rest_.empty(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (rest_.empty()) return std::nullopt;
    return rest_[0];
  }

  // The contents of the next element if its tag is `tag`; nothing is consumed otherwise.
  std::optional<ByteView> read(std::uint8_t tag) {
    if (rest_.size() < 2 || rest_[0] != tag) return std::nullopt;
    std::size_t len = rest_[1];
    std::size_t header = 2;
    if (len >= 0x80) {
      const std::size_t count = len & 0x7f;
      if (count == 0 || count > 2 || rest_.size() < 2 + count) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < count; ++i) len = (len << 8) | rest_[2 + i];
      // DER: the shortest length form.
      if (len < 0x80 || (count == 2 && len < 0x100)) return std::nullopt;
      header += count;
    }
    if (rest_.size() - header < len) return std::nullopt;
    const ByteView contents = rest_.subspan(header, len);
    rest_ = rest_.subspan(header + len);
    return contents;
  }

 private:
  ByteView rest_;
};

bool equal(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The OID of an AlgorithmIdentifier, and whether parameters follow it.
struct AlgorithmId {
  ByteView oid;
  bool has_parameters;
};

std::optional<AlgorithmId> read_algorithm(DerReader& reader) {
  const auto algorithm = reader.read(kTagSequence);
  if (!algorithm) return std::nullopt;
  DerReader fields(*algorithm);
  const auto oid = fields.read(kTagOid);
  if (!oid) return std::nullopt;
  return AlgorithmId{*oid, !fields.empty()};
}

bool is_ed25519(const AlgorithmId& id) { return equal(id.oid, ByteView(kIdEd25519Der).subspan(2)); }

// The 32 key bytes of a BIT STRING's contents (no unused bits).
std::optional<ByteView> bit_string_key(ByteView contents) {
  if (contents.size() != 1 + kKeyLen || contents[0] != 0) return std::nullopt;
  return contents.subspan(1);
}

// The Ed25519 decoder: a OneAsymmetricKey (RFC 5958) of version 1 or 2 with algorithm
// id-Ed25519 (RFC 8410) -> the 32-byte seed and its public key in `out`, and null; or the
// reason it is refused.
const char* decode_pkcs8_ed25519(ByteView der, Ed25519PrivateKey& out) {
  const char* const kInvalid = "invalid encoding";
  DerReader document(der);
  const auto key_info = document.read(kTagSequence);
  if (!key_info || !document.empty()) return kInvalid;
  DerReader fields(*key_info);
  const auto version = fields.read(kTagInteger);
  if (!version || version->empty()) return kInvalid;
  if (version->size() != 1 || (*version)[0] > 1) return "unsupported version";
  const bool v2 = (*version)[0] == 1;
  const auto algorithm = read_algorithm(fields);
  if (!algorithm) return kInvalid;
  if (!is_ed25519(*algorithm)) return "wrong algorithm";
  // The private key is a CurvePrivateKey: an OCTET STRING of 32 bytes inside the OCTET STRING.
  const auto private_key = fields.read(kTagOctetString);
  std::optional<ByteView> seed;
  if (private_key) {
    DerReader inner(*private_key);
    seed = inner.read(kTagOctetString);
    if (!inner.empty()) seed.reset();
  }
  if (algorithm->has_parameters || !seed || seed->size() != kKeyLen) return kInvalid;
  if (fields.peek_tag() == kTagAttributes) fields.read(kTagAttributes);
  std::optional<ByteView> public_key;
  if (fields.peek_tag() == kTagPublicKey) {
    const auto bits = fields.read(kTagPublicKey);
    if (bits) public_key = bit_string_key(*bits);
    if (!public_key) return kInvalid;
  } else if (fields.peek_tag() == kTagPublicKeyExplicit) {
    const auto wrapper = fields.read(kTagPublicKeyExplicit);
    if (wrapper) {
      DerReader inner(*wrapper);
      const auto bits = inner.read(kTagBitString);
      if (bits && inner.empty()) public_key = bit_string_key(*bits);
    }
    if (!public_key) return kInvalid;
  }
  if (!fields.empty() || (public_key && !v2)) return kInvalid;
  const auto derived = ed25519_public_key_of_seed(*seed);
  if (!derived) return kInvalid;
  if (public_key && !equal(*public_key, *derived)) return "inconsistent components";
  std::copy(seed->begin(), seed->end(), out.seed.begin());
  out.public_key = *derived;
  return nullptr;
}

// The form of a private-key document, told apart by its second field: an AlgorithmIdentifier
// (PKCS#8), the modulus INTEGER (PKCS#1 RSAPrivateKey) or the key OCTET STRING (SEC1).
enum class KeyForm { Pkcs8, Pkcs1, Sec1 };

KeyForm key_form(ByteView der) {
  DerReader document(der);
  const auto body = document.read(kTagSequence);
  if (!body) return KeyForm::Pkcs8;
  DerReader fields(*body);
  if (!fields.read(kTagInteger)) return KeyForm::Pkcs8;
  const auto next = fields.peek_tag();
  if (next == kTagInteger) return KeyForm::Pkcs1;
  if (next == kTagOctetString) return KeyForm::Sec1;
  return KeyForm::Pkcs8;
}

Error key_error(std::string message) { return Error{ErrorKind::General, std::move(message)}; }

}  // namespace

const Ed25519Verifier kEd25519Verifier{};

// RFC 8032 section 5.1.7, through OpenSSL: the key must decode as a point, S must be below the
// group order, and R must equal the encoding of [S]B - [k]A.
Result<void> Ed25519Verifier::verify(ByteView public_key, ByteView message,
                                     ByteView signature) const {
  const Error invalid{ErrorKind::InvalidSignature, "invalid signature"};
  if (public_key.size() != kKeyLen || signature.size() != kEd25519SignatureSize) return invalid;
  ossl::Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), kKeyLen));
  ossl::MdCtx ctx = ossl::new_md_ctx();
  const bool ok = key &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  if (!ok) {
    ossl::take_error();
    return invalid;
  }
  return {};
}

Result<std::array<std::uint8_t, 32>> ed25519_public_key_from_spki(ByteView spki_der) {
  const Error invalid{ErrorKind::InvalidKey, "not an Ed25519 public key"};
  DerReader document(spki_der);
  const auto spki = document.read(kTagSequence);
  if (!spki || !document.empty()) return invalid;
  DerReader fields(*spki);
  const auto algorithm = read_algorithm(fields);
  if (!algorithm || !is_ed25519(*algorithm) || algorithm->has_parameters) return invalid;
  const auto bits = fields.read(kTagBitString);
  if (!bits || !fields.empty()) return invalid;
  const auto key = bit_string_key(*bits);
  if (!key) return invalid;
  std::array<std::uint8_t, 32> out;
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

Result<void> SignatureVerificationTable::verify_tls13(std::uint16_t scheme, ByteView spki_der,
                                                      ByteView message, ByteView signature) const {
  const auto entry = std::find_if(mapping.begin(), mapping.end(),
                                  [&](const auto& m) { return m.first == scheme; });
  if (entry == mapping.end() || entry->second.empty()) {
    return Error{ErrorKind::InvalidSignature, "signature scheme not supported"};
  }
  auto public_key = ed25519_public_key_from_spki(spki_der);
  if (!public_key) return std::move(public_key).error();
  return entry->second.front()->verify(*public_key, message, signature);
}

const SignatureVerificationTable& signature_verification_table() {
  static const SignatureVerificationTable table{
      {&kEd25519Verifier},
      {{kSchemeEd25519, {&kEd25519Verifier}}},
  };
  return table;
}

Ed25519Signer::Ed25519Signer(std::span<const std::uint8_t, 32> seed) {
  std::copy(seed.begin(), seed.end(), seed_.begin());
}

Ed25519Signer::~Ed25519Signer() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Ed25519PrivateKey::~Ed25519PrivateKey() { OPENSSL_cleanse(seed.data(), seed.size()); }

std::optional<std::array<std::uint8_t, 32>> ed25519_public_key_of_seed(ByteView seed) {
  if (seed.size() != kKeyLen) return std::nullopt;
  ossl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::array<std::uint8_t, kKeyLen> public_key{};
  std::size_t len = public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len) != 1 ||
      len != public_key.size()) {
    ossl::take_error();
    return std::nullopt;
  }
  return public_key;
}

Result<Ed25519PrivateKey> parse_ed25519_private_key(ByteView private_key_der) {
  switch (key_form(private_key_der)) {
    case KeyForm::Pkcs1:
      return key_error("ED25519 does not support PKCS#1 key");
    case KeyForm::Sec1:
      // A SEC1 key reaches the decoder rewrapped with algorithm id-ecPublicKey, which it
      // refuses.
      return key_error("failed to decrypt private key: wrong algorithm");
    case KeyForm::Pkcs8:
      break;
  }
  Ed25519PrivateKey key;
  if (const char* refusal = decode_pkcs8_ed25519(private_key_der, key)) {
    return key_error(std::string("failed to decrypt private key: ") + refusal);
  }
  return key;
}

Result<std::shared_ptr<const Ed25519Signer>> Ed25519Signer::load(ByteView private_key_der) {
  auto key = parse_ed25519_private_key(private_key_der);
  if (!key) return std::move(key).error();
  return std::shared_ptr<const Ed25519Signer>(new Ed25519Signer(key->seed));
}

std::shared_ptr<const Ed25519Signer> Ed25519Signer::choose_scheme(
    std::span<const std::uint16_t> offered) const {
  if (std::find(offered.begin(), offered.end(), kSchemeEd25519) == offered.end()) return nullptr;
  return shared_from_this();
}

Result<Bytes> ed25519_sign(ByteView seed, ByteView message) {
  if (seed.size() != kKeyLen) return Error{ErrorKind::InvalidKey, "an Ed25519 seed is 32 bytes"};
  ossl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  ossl::MdCtx ctx = ossl::new_md_ctx();
  Bytes signature(kEd25519SignatureSize);
  std::size_t len = signature.size();
  if (!key || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    ossl::take_error();
    return Error{ErrorKind::General, "signature operation failed"};
  }
  return signature;
}

Result<Bytes> Ed25519Signer::sign(ByteView message) const { return ed25519_sign(seed_, message); }

}  // namespace lumbrake::crypto
