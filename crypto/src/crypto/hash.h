// HashAlgorithm, HashContext: the transcript hashes of the cipher suites (BLAKE3, SHA-256,
// SHA-384). There is one immutable HashAlgorithm per HashKind, reached with hash_algorithm().
//
// Thread safety: HashAlgorithm objects are immutable constants, usable from any thread at
// once. A HashContext belongs to one handshake and is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/crypto_error.h"

namespace lumbrake::crypto {

// Selects both the hash object and the MAC object of a suite.
enum class HashKind : std::uint8_t { Blake3 = 0, Sha256 = 1, Sha384 = 2 };

// HashContext: an incremental hash. Move-only; fork() makes an independent copy.
// A moved-from context may only be destroyed or assigned to.
class HashContext {
 public:
  HashContext(HashContext&&) noexcept;
  HashContext& operator=(HashContext&&) noexcept;
  ~HashContext();

  // Absorbs `data`.
  void update(ByteView data);
  // An independent copy of the running state.
  HashContext fork() const;
  // The digest of everything absorbed so far; the context continues and may absorb more.
  Bytes fork_finish() const;
  // The digest; the context is consumed.
  Bytes finish() &&;

  HashKind kind() const { return kind_; }
  std::size_t output_len() const;

 private:
  friend struct HashAlgorithm;
  struct State;  // the running state of the selected algorithm
  HashContext(HashKind kind, std::unique_ptr<State> state);

  HashKind kind_;
  std::unique_ptr<State> state_;
};

// HashAlgorithm: one hash function with its output length and the TLS hash-algorithm value it
// reports (BLAKE3 0xE6 from the private-use range, sha256 4, sha384 5).
struct HashAlgorithm {
  HashKind kind;
  std::size_t output_len;
  std::uint8_t tls_hash_value;

  // The digest of `data` (BLAKE3 in its regular hash mode).
  Bytes hash(ByteView data) const;
  // A fresh context with nothing absorbed.
  HashContext start() const;
};

// The hash objects, indexed by HashKind.
extern const std::array<HashAlgorithm, 3> kHashAlgorithms;

// The one HashAlgorithm for `kind`.
const HashAlgorithm& hash_algorithm(HashKind kind);

}  // namespace lumbrake::crypto
