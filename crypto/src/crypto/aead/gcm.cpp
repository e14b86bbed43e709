#include "crypto/aead/gcm.h"

#include "crypto/aead/evp.h"
#include "crypto/ossl.h"

namespace lumbrake::crypto {

const EVP_CIPHER* aes_gcm_cipher(std::size_t key_len) {
  static const EVP_CIPHER* const aes_128 = ossl::fetch_cipher("AES-128-GCM");
  static const EVP_CIPHER* const aes_256 = ossl::fetch_cipher("AES-256-GCM");
  return key_len == 16 ? aes_128 : aes_256;
}

const EVP_CIPHER* aes_ecb_cipher(std::size_t key_len) {
  static const EVP_CIPHER* const aes_128 = ossl::fetch_cipher("AES-128-ECB");
  static const EVP_CIPHER* const aes_256 = ossl::fetch_cipher("AES-256-ECB");
  return key_len == 16 ? aes_128 : aes_256;
}

Result<void> aes_gcm_seal(ByteView key, ByteView nonce, ByteView aad,
                          std::span<std::uint8_t> payload, std::span<std::uint8_t, 16> tag) {
  return evp_aead_seal(aes_gcm_cipher(key.size()), key, nonce, aad, payload, tag);
}

Result<std::size_t> aes_gcm_open(ByteView key, ByteView nonce, ByteView aad,
                                 std::span<std::uint8_t> data) {
  return evp_aead_open(aes_gcm_cipher(key.size()), key, nonce, aad, data);
}

void aes_encrypt_block(ByteView key, std::span<const std::uint8_t, 16> in,
                       std::span<std::uint8_t, 16> out) {
  const EVP_CIPHER* cipher = aes_ecb_cipher(key.size());
  ossl::CipherCtx ctx = ossl::new_cipher_ctx();
  int len = 0;
  ossl::require(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr),
                "EVP_EncryptInit_ex(aes-ecb)");
  ossl::require(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), "EVP_CIPHER_CTX_set_padding");
  ossl::require(EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), 16),
                "EVP_EncryptUpdate(aes-ecb)");
  if (len != 16) ossl::fatal("EVP_EncryptUpdate(aes-ecb) length");
}

}  // namespace lumbrake::crypto
