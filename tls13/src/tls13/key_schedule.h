// KeySchedule: the TLS 1.3 key schedule (RFC 8446 section 7.1) over a suite's hash and MAC,
// without PSK: Early Secret -> Handshake Secret (with the (EC)DHE shared secret) -> Master
// Secret, Derive-Secret for the traffic secrets, and the Finished computation (section 4.4.4).
// For the BLAKE3 suite every step is keyed BLAKE3, for the others HMAC, as the provider's
// MacAlgorithm decides.
//
//   early     = HKDF-Extract(0, 0^Hlen)
//   handshake = HKDF-Extract(Derive-Secret(early, "derived", ""), ecdhe)
//   master    = HKDF-Extract(Derive-Secret(handshake, "derived", ""), 0^Hlen)
//   Derive-Secret(S, label, hash) = HKDF-Expand-Label(S, label, hash, Hlen)
//   finished_key = HKDF-Expand-Label(base_key, "finished", "", Hlen)
//   verify_data  = MAC(finished_key, transcript hash)
//
// Thread safety: one handshake, one thread at a time. Secrets are wiped on destruction.
#pragma once

#include <string_view>

#include "crypto/suites.h"
#include "tls13/alert.h"

namespace lumbrake::tls13 {

inline constexpr std::string_view kClientHandshakeTrafficLabel = "c hs traffic";
inline constexpr std::string_view kServerHandshakeTrafficLabel = "s hs traffic";
inline constexpr std::string_view kClientApplicationTrafficLabel = "c ap traffic";
inline constexpr std::string_view kServerApplicationTrafficLabel = "s ap traffic";

class KeySchedule {
 public:
  enum class Stage { Early, Handshake, Master };

  // Starts at the Early Secret of a handshake without PSK.
  explicit KeySchedule(const crypto::CipherSuite& suite);
  KeySchedule(KeySchedule&&) noexcept = default;
  KeySchedule& operator=(KeySchedule&&) noexcept = default;
  ~KeySchedule();

  const crypto::CipherSuite& suite() const { return *suite_; }
  std::size_t hash_len() const { return suite_->hash->output_len; }
  Stage stage() const { return stage_; }
  // The secret of the current stage.
  crypto::ByteView secret() const { return secret_; }

  // Early -> Handshake Secret with the (EC)DHE shared secret.
  Result<void> enter_handshake(crypto::ByteView shared_secret);
  // Handshake -> Master Secret.
  Result<void> enter_master();

  // Derive-Secret(current secret, label, transcript_hash).
  Result<crypto::Bytes> derive_secret(std::string_view label,
                                      crypto::ByteView transcript_hash) const;
  // The Finished verify_data for the traffic secret `base_key` over `transcript_hash`.
  Result<crypto::Bytes> verify_data(crypto::ByteView base_key,
                                    crypto::ByteView transcript_hash) const;

 private:
  Result<void> advance(crypto::ByteView ikm);

  const crypto::CipherSuite* suite_;
  Stage stage_ = Stage::Early;
  crypto::Bytes secret_;
};

}  // namespace lumbrake::tls13
