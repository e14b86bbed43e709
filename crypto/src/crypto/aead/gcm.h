// Internal to the crypto provider: AES-128-GCM and AES-256-GCM (NIST SP 800-38D) and the
// single AES block encryption that QUIC header protection uses.
//
// Thread safety: free functions without shared state.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

namespace lumbrake::crypto {

// AEAD pass with a 16- or 32-byte key (selecting AES-128 or AES-256) and a 12-byte nonce;
// lengths checked by the caller.
Result<void> aes_gcm_seal(ByteView key, ByteView nonce, ByteView aad,
                          std::span<std::uint8_t> payload, std::span<std::uint8_t, 16> tag);
Result<std::size_t> aes_gcm_open(ByteView key, ByteView nonce, ByteView aad,
                                 std::span<std::uint8_t> data);

// The EVP ciphers behind them, for a caller that keeps a context set up with a key: AES-GCM and
// AES-ECB (one block) with a key of `key_len` bytes, 16 or 32.
const EVP_CIPHER* aes_gcm_cipher(std::size_t key_len);
const EVP_CIPHER* aes_ecb_cipher(std::size_t key_len);

// Encrypts one 16-byte block with AES-128 or AES-256 (by key length, 16 or 32).
void aes_encrypt_block(ByteView key, std::span<const std::uint8_t, 16> in,
                       std::span<std::uint8_t, 16> out);

}  // namespace lumbrake::crypto
