#include "crypto/aead/mod.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "crypto/aead/chacha20.h"
#include "crypto/aead/gcm.h"

namespace lumbrake::crypto {

constexpr std::array<AeadAlgorithm, 3> kAeadAlgorithms = {{
    {AeadKind::ChaCha20Poly1305, 32},
    {AeadKind::Aes128Gcm, 16},
    {AeadKind::Aes256Gcm, 32},
}};

namespace {

constexpr std::uint8_t kApplicationData = 0x17;
constexpr std::uint8_t kLegacyVersionMajor = 0x03;
constexpr std::uint8_t kLegacyVersionMinor = 0x03;

std::array<std::uint8_t, kRecordHeaderLen> record_header(std::size_t ciphertext_len) {
  return {kApplicationData, kLegacyVersionMajor, kLegacyVersionMinor,
          static_cast<std::uint8_t>(ciphertext_len >> 8),
          static_cast<std::uint8_t>(ciphertext_len)};
}

}  // namespace

Result<void> AeadAlgorithm::seal(ByteView key, ByteView nonce, ByteView aad,
                                 std::span<std::uint8_t> payload,
                                 std::span<std::uint8_t, kTagLen> tag) const {
  if (key.size() != key_len || nonce.size() != kNonceLen) {
    return Error{ErrorKind::EncryptError, "wrong AEAD key or nonce length"};
  }
  return kind == AeadKind::ChaCha20Poly1305 ? chacha20_poly1305_seal(key, nonce, aad, payload, tag)
                                            : aes_gcm_seal(key, nonce, aad, payload, tag);
}

Result<std::size_t> AeadAlgorithm::open(ByteView key, ByteView nonce, ByteView aad,
                                        std::span<std::uint8_t> data) const {
  if (key.size() != key_len || nonce.size() != kNonceLen) {
    return Error{ErrorKind::DecryptError, "wrong AEAD key or nonce length"};
  }
  return kind == AeadKind::ChaCha20Poly1305 ? chacha20_poly1305_open(key, nonce, aad, data)
                                            : aes_gcm_open(key, nonce, aad, data);
}

Result<RecordEncrypter> AeadAlgorithm::make_encrypter(ByteView key, ByteView iv) const {
  if (key.size() != key_len || iv.size() != kNonceLen) {
    return Error{ErrorKind::General, "wrong record key or IV length"};
  }
  return RecordEncrypter(RecordKeyMaterial(*this, key, iv));
}

Result<RecordDecrypter> AeadAlgorithm::make_decrypter(ByteView key, ByteView iv) const {
  if (key.size() != key_len || iv.size() != kNonceLen) {
    return Error{ErrorKind::General, "wrong record key or IV length"};
  }
  return RecordDecrypter(RecordKeyMaterial(*this, key, iv));
}

const AeadAlgorithm& aead_algorithm(AeadKind kind) {
  return kAeadAlgorithms[static_cast<std::size_t>(kind)];
}

std::array<std::uint8_t, AeadAlgorithm::kNonceLen> make_nonce(
    std::span<const std::uint8_t, AeadAlgorithm::kNonceLen> iv, std::uint64_t seq) {
  std::array<std::uint8_t, AeadAlgorithm::kNonceLen> nonce;
  std::copy(iv.begin(), iv.end(), nonce.begin());
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[AeadAlgorithm::kNonceLen - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  }
  return nonce;
}

// RFC 8446 section 5.2.

RecordKeyMaterial::RecordKeyMaterial(const AeadAlgorithm& algorithm, ByteView traffic_key,
                                     ByteView traffic_iv)
    : aead(&algorithm) {
  std::copy(traffic_key.begin(), traffic_key.end(), key_bytes.begin());
  std::copy(traffic_iv.begin(), traffic_iv.end(), iv.begin());
}

RecordKeyMaterial::~RecordKeyMaterial() { OPENSSL_cleanse(key_bytes.data(), key_bytes.size()); }

Result<Bytes> RecordEncrypter::encrypt(ByteView plaintext, std::uint8_t content_type,
                                       std::uint64_t seq) const {
  if (plaintext.size() > kMaxRecordPlaintext) {
    return Error{ErrorKind::EncryptError, "record plaintext too long"};
  }
  const std::size_t inner_len = plaintext.size() + 1;
  const std::size_t ciphertext_len = inner_len + AeadAlgorithm::kTagLen;
  const auto header = record_header(ciphertext_len);
  Bytes record(kRecordHeaderLen + ciphertext_len);
  std::copy(header.begin(), header.end(), record.begin());
  std::copy(plaintext.begin(), plaintext.end(), record.begin() + kRecordHeaderLen);
  record[kRecordHeaderLen + plaintext.size()] = content_type;
  const auto body = std::span<std::uint8_t>(record).subspan(kRecordHeaderLen);
  const auto nonce = make_nonce(material_.iv, seq);
  auto sealed = material_.aead->seal(material_.key(), nonce, header, body.first(inner_len),
                                     body.subspan(inner_len).first<AeadAlgorithm::kTagLen>());
  if (!sealed) return std::move(sealed).error();
  return record;
}

Result<OpenedRecord> RecordDecrypter::decrypt(ByteView record, std::uint64_t seq) const {
  if (record.size() < kRecordHeaderLen) {
    return Error{ErrorKind::DecryptError, "record too short"};
  }
  const std::size_t ciphertext_len = record.size() - kRecordHeaderLen;
  const auto header = record_header(ciphertext_len);
  if (!std::equal(header.begin(), header.end(), record.begin())) {
    return Error{ErrorKind::DecryptError, "bad protected record header"};
  }
  if (ciphertext_len > kMaxRecordCiphertext) {
    return Error{ErrorKind::DecryptError, "protected record too long"};
  }
  Bytes inner(record.begin() + kRecordHeaderLen, record.end());
  const auto nonce = make_nonce(material_.iv, seq);
  auto opened =
      material_.aead->open(material_.key(), nonce, record.first<kRecordHeaderLen>(), inner);
  if (!opened) return std::move(opened).error();
  // TLSInnerPlaintext: content || content type || zero padding.
  std::size_t end = *opened;
  while (end > 0 && inner[end - 1] == 0) --end;
  if (end == 0) return Error{ErrorKind::General, "protected record has no content type"};
  OpenedRecord out{inner[end - 1], {}};
  inner.resize(end - 1);
  out.content = std::move(inner);
  return out;
}

}  // namespace lumbrake::crypto
