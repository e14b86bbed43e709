#include "crypto/aead/chacha20.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <climits>

#include "crypto/aead/evp.h"
#include "crypto/ossl.h"

namespace lumbrake::crypto {

const EVP_CIPHER* chacha20_poly1305_cipher() {
  static const EVP_CIPHER* const cipher = ossl::fetch_cipher("ChaCha20-Poly1305");
  return cipher;
}

const EVP_CIPHER* chacha20_cipher() {
  static const EVP_CIPHER* const cipher = ossl::fetch_cipher("ChaCha20");
  return cipher;
}

std::array<std::uint8_t, 16> chacha20_iv(std::uint32_t counter,
                                         std::span<const std::uint8_t, 12> nonce) {
  std::array<std::uint8_t, 16> iv{};
  for (std::size_t i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  return iv;
}

Result<void> chacha20_poly1305_seal(ByteView key, ByteView nonce, ByteView aad,
                                    std::span<std::uint8_t> payload,
                                    std::span<std::uint8_t, 16> tag) {
  return evp_aead_seal(chacha20_poly1305_cipher(), key, nonce, aad, payload, tag);
}

Result<std::size_t> chacha20_poly1305_open(ByteView key, ByteView nonce, ByteView aad,
                                           std::span<std::uint8_t> data) {
  return evp_aead_open(chacha20_poly1305_cipher(), key, nonce, aad, data);
}

void chacha20_keystream(std::span<const std::uint8_t, kChaCha20KeyLen> key, std::uint32_t counter,
                        std::span<const std::uint8_t, 12> nonce, std::span<std::uint8_t> out) {
  const std::array<std::uint8_t, 16> iv = chacha20_iv(counter, nonce);
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (out.size() > INT_MAX) ossl::fatal("chacha20_keystream length");
  ossl::CipherCtx ctx = ossl::new_cipher_ctx();
  int len = 0;
  ossl::require(EVP_EncryptInit_ex(ctx.get(), chacha20_cipher(), nullptr, key.data(), iv.data()),
                "EVP_EncryptInit_ex(chacha20)");
  ossl::require(
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, out.data(), static_cast<int>(out.size())),
      "EVP_EncryptUpdate(chacha20)");
  // ctx is freed (and wiped) on return.
}

}  // namespace lumbrake::crypto
