// Internal to the crypto provider: ChaCha20-Poly1305 (RFC 8439 section 2.8) and the raw
// ChaCha20 keystream (RFC 8439 section 2.4) that QUIC header protection uses.
//
// Thread safety: free functions without shared state.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

namespace lumbrake::crypto {

inline constexpr std::size_t kChaCha20KeyLen = 32;

// AEAD pass with a 32-byte key and a 12-byte nonce (lengths checked by the caller).
Result<void> chacha20_poly1305_seal(ByteView key, ByteView nonce, ByteView aad,
                                    std::span<std::uint8_t> payload,
                                    std::span<std::uint8_t, 16> tag);
Result<std::size_t> chacha20_poly1305_open(ByteView key, ByteView nonce, ByteView aad,
                                           std::span<std::uint8_t> data);

// The EVP ciphers behind them, for a caller that keeps a context set up with a key.
const EVP_CIPHER* chacha20_poly1305_cipher();
const EVP_CIPHER* chacha20_cipher();
// OpenSSL's IV of raw ChaCha20: the block counter, little-endian, then the nonce.
std::array<std::uint8_t, 16> chacha20_iv(std::uint32_t counter, std::span<const std::uint8_t, 12> nonce);

// Writes out.size() bytes of the ChaCha20 keystream for `key`, starting at block `counter`
// with the 12-byte `nonce`.
void chacha20_keystream(std::span<const std::uint8_t, kChaCha20KeyLen> key, std::uint32_t counter,
                        std::span<const std::uint8_t, 12> nonce, std::span<std::uint8_t> out);

}  // namespace lumbrake::crypto
