#include "crypto/aead/evp.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <climits>

#include "crypto/ossl.h"

namespace lumbrake::crypto {

namespace {

constexpr std::size_t kTagLen = 16;
constexpr std::size_t kDefaultNonceLen = 12;

// Sets `ctx` up for one pass: with `cipher` and `key` when given (null: those it holds), the
// nonce and the additional data; false on failure.
bool start(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const std::uint8_t* key, ByteView nonce,
           ByteView aad, int encrypt) {
  // Both AEADs take a 12-byte nonce by default; another length would need EVP_CTRL_AEAD_SET_IVLEN
  // (a parameter lookup on every call).
  if (nonce.size() != kDefaultNonceLen || aad.size() > INT_MAX) return false;
  int len = 0;
  return EVP_CipherInit_ex(ctx, cipher, nullptr, key, nonce.data(), encrypt) == 1 &&
         (aad.empty() ||
          EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
}

// Runs the cipher over `buffer` in place; false on failure.
bool transform(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return true;
  if (buffer.size() > INT_MAX) return false;
  int len = 0;
  return EVP_CipherUpdate(ctx, buffer.data(), &len, buffer.data(),
                          static_cast<int>(buffer.size())) == 1 &&
         static_cast<std::size_t>(len) == buffer.size();
}

// Finishes the pass; the stream AEADs produce no output here.
bool finish(EVP_CIPHER_CTX* ctx) {
  std::array<std::uint8_t, 32> rest{};
  int len = 0;
  return EVP_CipherFinal_ex(ctx, rest.data(), &len) == 1 && len == 0;
}

}  // namespace

Result<void> evp_aead_seal_with(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView aad,
                                std::span<std::uint8_t> payload, std::span<std::uint8_t, 16> tag) {
  if (!start(ctx, nullptr, nullptr, nonce, aad, 1) || !transform(ctx, payload) || !finish(ctx) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), tag.data()) != 1) {
    return Error{ErrorKind::EncryptError, "encryption failed"};
  }
  return {};
}

Result<std::size_t> evp_aead_open_with(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView aad,
                                       std::span<std::uint8_t> data) {
  const Error failed{ErrorKind::DecryptError, "decryption failed"};
  if (data.size() < kTagLen) return failed;
  const auto ciphertext = data.first(data.size() - kTagLen);
  std::array<std::uint8_t, kTagLen> tag;
  std::copy(data.end() - kTagLen, data.end(), tag.begin());
  if (!start(ctx, nullptr, nullptr, nonce, aad, 0)) return failed;
  if (!transform(ctx, ciphertext) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1 ||
      !finish(ctx)) {
    // Never leave unauthenticated plaintext behind.
    OPENSSL_cleanse(data.data(), data.size());
    return failed;
  }
  return ciphertext.size();
}

Result<void> evp_aead_seal(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad,
                           std::span<std::uint8_t> payload, std::span<std::uint8_t, 16> tag) {
  ossl::CipherCtx ctx = ossl::new_cipher_ctx();
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, 1) != 1) {
    return Error{ErrorKind::EncryptError, "encryption failed"};
  }
  return evp_aead_seal_with(ctx.get(), nonce, aad, payload, tag);
}

Result<std::size_t> evp_aead_open(const EVP_CIPHER* cipher, ByteView key, ByteView nonce,
                                  ByteView aad, std::span<std::uint8_t> data) {
  ossl::CipherCtx ctx = ossl::new_cipher_ctx();
  if (data.size() < kTagLen || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, 0) != 1) {
    return Error{ErrorKind::DecryptError, "decryption failed"};
  }
  return evp_aead_open_with(ctx.get(), nonce, aad, data);
}

}  // namespace lumbrake::crypto
