// CipherSuite: the four TLS 1.3 cipher suites, each a constant set of pointers to its hash,
// MAC, record AEAD and QUIC protection objects, in offer order:
//   0xFFED TLS13_CHACHA20_POLY1305_BLAKE3  (BLAKE3 transcript, keyed-BLAKE3 HKDF)
//   0x1303 TLS13_CHACHA20_POLY1305_SHA256
//   0x1302 TLS13_AES_256_GCM_SHA384
//   0x1301 TLS13_AES_128_GCM_SHA256        (also the QUIC Initial suite, RFC 9001 5.2)
//
// Thread safety: immutable constants, usable from any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/aead/mod.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/quic.h"

namespace lumbrake::crypto {

struct CipherSuite {
  std::uint16_t code_point;
  std::string_view name;
  const HashAlgorithm* hash;
  const MacAlgorithm* mac;
  const AeadAlgorithm* aead;
  const QuicProtection* quic;
  std::uint64_t record_limit;  // records per key; 2^64-1 (none) for every suite
};

extern const CipherSuite kTls13ChaCha20Poly1305Blake3;  // 0xFFED
extern const CipherSuite kTls13ChaCha20Poly1305Sha256;  // 0x1303
extern const CipherSuite kTls13Aes256GcmSha384;         // 0x1302
extern const CipherSuite kTls13Aes128GcmSha256;         // 0x1301

// The four suites, most preferred first.
extern const std::array<const CipherSuite*, 4> kAllCipherSuites;

// The suite with `code_point`, or nullptr if it is not one of the four.
const CipherSuite* find_suite(std::uint16_t code_point);

// Whether this processor has the AES and carry-less multiplication instructions that AES-GCM
// runs on.
bool has_hardware_aes();

// The order in which a server picks among the suites a client offers, most preferred first. With
// `hardware_aes` the two AES-GCM suites lead, AES-128 first: there a QUIC packet costs less with
// AES-GCM than with ChaCha20-Poly1305, whose every packet also spends a ChaCha20 block on its
// Poly1305 key and another on its header mask. Without it, kAllCipherSuites' order.
std::vector<const CipherSuite*> server_suite_preference(bool hardware_aes);

}  // namespace lumbrake::crypto
