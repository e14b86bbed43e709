#include "crypto/suites.h"

#include <algorithm>

namespace lumbrake::crypto {

namespace {

constexpr std::uint64_t kNoRecordLimit = UINT64_MAX;

constexpr CipherSuite make_suite(std::uint16_t code_point, std::string_view name, HashKind hash,
                                 AeadKind aead) {
  const auto h = static_cast<std::size_t>(hash);
  const auto a = static_cast<std::size_t>(aead);
  return {code_point,          name,
          &kHashAlgorithms[h], &kMacAlgorithms[h],
          &kAeadAlgorithms[a], &kQuicProtections[a],
          kNoRecordLimit};
}

}  // namespace

constinit const CipherSuite kTls13ChaCha20Poly1305Blake3 = make_suite(
    0xFFED, "TLS13_CHACHA20_POLY1305_BLAKE3", HashKind::Blake3, AeadKind::ChaCha20Poly1305);
constinit const CipherSuite kTls13ChaCha20Poly1305Sha256 = make_suite(
    0x1303, "TLS13_CHACHA20_POLY1305_SHA256", HashKind::Sha256, AeadKind::ChaCha20Poly1305);
constinit const CipherSuite kTls13Aes256GcmSha384 =
    make_suite(0x1302, "TLS13_AES_256_GCM_SHA384", HashKind::Sha384, AeadKind::Aes256Gcm);
constinit const CipherSuite kTls13Aes128GcmSha256 =
    make_suite(0x1301, "TLS13_AES_128_GCM_SHA256", HashKind::Sha256, AeadKind::Aes128Gcm);

constinit const std::array<const CipherSuite*, 4> kAllCipherSuites = {
    &kTls13ChaCha20Poly1305Blake3, &kTls13ChaCha20Poly1305Sha256, &kTls13Aes256GcmSha384,
    &kTls13Aes128GcmSha256};

const CipherSuite* find_suite(std::uint16_t code_point) {
  const auto found =
      std::find_if(kAllCipherSuites.begin(), kAllCipherSuites.end(),
                   [&](const CipherSuite* s) { return s->code_point == code_point; });
  return found == kAllCipherSuites.end() ? nullptr : *found;
}

bool has_hardware_aes() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

std::vector<const CipherSuite*> server_suite_preference(bool hardware_aes) {
  if (!hardware_aes) return {kAllCipherSuites.begin(), kAllCipherSuites.end()};
  return {&kTls13Aes128GcmSha256, &kTls13Aes256GcmSha384, &kTls13ChaCha20Poly1305Blake3,
          &kTls13ChaCha20Poly1305Sha256};
}

}  // namespace lumbrake::crypto
