// AeadAlgorithm: the record-protection AEADs of the cipher suites (ChaCha20-Poly1305,
// AES-128-GCM, AES-256-GCM), one immutable object per AeadKind reached with aead_algorithm(),
// and TLS 1.3 record protection (RFC 8446 section 5.2) with RecordEncrypter / RecordDecrypter.
//
// Every call sets the cipher up from the raw key bytes it is given; no expanded key state
// survives between calls.
//
// Thread safety: AeadAlgorithm objects are immutable constants; RecordEncrypter and
// RecordDecrypter are immutable after creation (the record sequence number is the caller's).
// All may be used from any thread at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "crypto/crypto_error.h"

namespace lumbrake::crypto {

enum class AeadKind : std::uint8_t { ChaCha20Poly1305 = 0, Aes128Gcm = 1, Aes256Gcm = 2 };

class RecordEncrypter;
class RecordDecrypter;

struct AeadAlgorithm {
  static constexpr std::size_t kTagLen = 16;
  static constexpr std::size_t kNonceLen = 12;

  AeadKind kind;
  std::size_t key_len;  // 16 for Aes128Gcm, 32 otherwise

  // Encrypts `payload` in place and writes the tag. `key` must be key_len bytes and `nonce`
  // kNonceLen bytes, else EncryptError.
  Result<void> seal(ByteView key, ByteView nonce, ByteView aad, std::span<std::uint8_t> payload,
                    std::span<std::uint8_t, kTagLen> tag) const;
  // `data` is ciphertext || tag. Decrypts the ciphertext in place and returns its length.
  // A buffer shorter than the tag (left untouched), a wrong tag or a wrong key or nonce length
  // gives DecryptError; after a wrong tag the buffer contents are unspecified.
  Result<std::size_t> open(ByteView key, ByteView nonce, ByteView aad,
                           std::span<std::uint8_t> data) const;

  // Record protection with a traffic key and its 12-byte IV. A key of another length than
  // key_len or an IV of another length than kNonceLen gives General.
  Result<RecordEncrypter> make_encrypter(ByteView key, ByteView iv) const;
  Result<RecordDecrypter> make_decrypter(ByteView key, ByteView iv) const;
};

// The AEAD objects, indexed by AeadKind.
extern const std::array<AeadAlgorithm, 3> kAeadAlgorithms;

// The one AeadAlgorithm for `kind`.
const AeadAlgorithm& aead_algorithm(AeadKind kind);

// Limits of a TLS 1.3 record (RFC 8446 section 5).
inline constexpr std::size_t kMaxRecordPlaintext = 1 << 14;
inline constexpr std::size_t kMaxRecordCiphertext = kMaxRecordPlaintext + 256;
inline constexpr std::size_t kRecordHeaderLen = 5;

// The traffic key and IV of one direction of record protection, with its AEAD. The key is
// wiped when the object is destroyed.
struct RecordKeyMaterial {
  RecordKeyMaterial(const AeadAlgorithm& algorithm, ByteView traffic_key, ByteView traffic_iv);
  RecordKeyMaterial(const RecordKeyMaterial&) = default;
  RecordKeyMaterial& operator=(const RecordKeyMaterial&) = default;
  ~RecordKeyMaterial();

  ByteView key() const { return ByteView(key_bytes).first(aead->key_len); }

  const AeadAlgorithm* aead;
  std::array<std::uint8_t, 32> key_bytes{};
  std::array<std::uint8_t, AeadAlgorithm::kNonceLen> iv{};
};

// RecordEncrypter: seals TLS 1.3 records. The per-record nonce is the IV XOR the 64-bit
// sequence number written big-endian into its last 8 bytes; the additional data is the record
// header 0x17 0x03 0x03 followed by the 2-byte ciphertext length.
class RecordEncrypter {
 public:
  // The whole protected record: 0x17 0x03 0x03, length (plaintext + 1 + 16), then the
  // encryption of plaintext || content_type, then the tag. A plaintext over
  // kMaxRecordPlaintext bytes gives EncryptError.
  Result<Bytes> encrypt(ByteView plaintext, std::uint8_t content_type, std::uint64_t seq) const;

 private:
  friend struct AeadAlgorithm;
  explicit RecordEncrypter(RecordKeyMaterial material) : material_(std::move(material)) {}

  RecordKeyMaterial material_;
};

// One opened record: the inner content type and the content without its zero padding.
struct OpenedRecord {
  std::uint8_t content_type;
  Bytes content;
};

// RecordDecrypter: opens TLS 1.3 records sealed as RecordEncrypter describes.
class RecordDecrypter {
 public:
  // `record` is the whole record, header included. A header that is not application data with
  // legacy version 0x0303, a length that disagrees with the record or exceeds
  // kMaxRecordCiphertext, or a wrong tag gives DecryptError; an inner plaintext of only zeros
  // (no content type) gives General.
  Result<OpenedRecord> decrypt(ByteView record, std::uint64_t seq) const;

 private:
  friend struct AeadAlgorithm;
  explicit RecordDecrypter(RecordKeyMaterial material) : material_(std::move(material)) {}

  RecordKeyMaterial material_;
};

// The per-record or per-packet nonce: iv XOR seq written big-endian into the last 8 bytes.
std::array<std::uint8_t, AeadAlgorithm::kNonceLen> make_nonce(
    std::span<const std::uint8_t, AeadAlgorithm::kNonceLen> iv, std::uint64_t seq);

}  // namespace lumbrake::crypto
