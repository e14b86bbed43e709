// MacAlgorithm, KeyedMac: the MAC behind HKDF and the Finished computation of each suite:
// keyed BLAKE3 for HashKind::Blake3, HMAC-SHA256 and HMAC-SHA384 (RFC 2104) for the others.
// There is one immutable MacAlgorithm per HashKind, reached with mac_algorithm().
//
// A keyed BLAKE3 key longer than 32 bytes is replaced by its BLAKE3 hash; a shorter one is
// zero-padded to 32 bytes. HMAC keys hold the two padded hash states, computed once, so a tag
// costs two hash finishes and no key processing. Tags over messages given in parts stream the
// parts; they are never joined into one buffer.
//
// Thread safety: MacAlgorithm objects are immutable constants; a KeyedMac is immutable after
// creation and shared between threads through std::shared_ptr<const KeyedMac>. All of them may
// be used from any thread at once.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "crypto/crypto_error.h"
#include "crypto/hash.h"

namespace lumbrake::crypto {

// KeyedMac: a MAC with its key set up, nothing absorbed. Created by MacAlgorithm::keyed().
class KeyedMac {
 public:
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;
  ~KeyedMac();  // wipes the key material

  HashKind kind() const { return kind_; }
  std::size_t tag_len() const;

  // The tag over the concatenation of `parts`.
  Bytes tag(std::span<const ByteView> parts) const;
  // The tag over first || middle[0] || ... || middle[n-1] || last.
  Bytes tag(ByteView first, std::span<const ByteView> middle, ByteView last) const;
  // The tag over one message.
  Bytes tag(ByteView message) const;

 private:
  friend struct MacAlgorithm;
  struct State;  // keyed BLAKE3 hasher, or the two HMAC padded states
  KeyedMac(HashKind kind, std::unique_ptr<State> state);

  HashKind kind_;
  std::unique_ptr<State> state_;
};

// MacAlgorithm: the MAC of one HashKind; output_len is 32 for Blake3 and Sha256, 48 for Sha384.
struct MacAlgorithm {
  HashKind kind;
  std::size_t output_len;

  // A KeyedMac for `key` (any length).
  std::shared_ptr<const KeyedMac> keyed(ByteView key) const;
};

// The MAC objects, indexed by HashKind.
extern const std::array<MacAlgorithm, 3> kMacAlgorithms;

// The one MacAlgorithm for `kind`.
const MacAlgorithm& mac_algorithm(HashKind kind);

}  // namespace lumbrake::crypto
