// Internal to the crypto provider: one AEAD pass through an OpenSSL EVP AEAD cipher
// (ChaCha20-Poly1305 or AES-GCM) with a 12-byte nonce and a 16-byte tag: with a cipher context
// created for the call and wiped when it ends, or with a kept one that holds the key already.
//
// Thread safety: free functions without shared state.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

namespace lumbrake::crypto {

// The caller has checked the key and nonce lengths. EncryptError if the cipher refuses.
Result<void> evp_aead_seal(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad,
                           std::span<std::uint8_t> payload, std::span<std::uint8_t, 16> tag);

// `data` = ciphertext || tag. DecryptError when shorter than the tag (untouched) or when the
// tag is wrong (the buffer is then wiped).
Result<std::size_t> evp_aead_open(const EVP_CIPHER* cipher, ByteView key, ByteView nonce,
                                  ByteView aad, std::span<std::uint8_t> data);

// The same passes on a context that was set up with the cipher and key for sealing (`ctx` of
// evp_aead_seal_with) or opening (evp_aead_open_with); only the nonce is set.
Result<void> evp_aead_seal_with(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView aad,
                                std::span<std::uint8_t> payload, std::span<std::uint8_t, 16> tag);
Result<std::size_t> evp_aead_open_with(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView aad,
                                       std::span<std::uint8_t> data);

}  // namespace lumbrake::crypto
