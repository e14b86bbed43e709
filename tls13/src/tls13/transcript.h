// Transcript: the running hash of the handshake messages (RFC 8446 section 4.4.1). The hash
// is only known once the suite is chosen, so messages added before select() are kept and
// hashed when it is called.
//
// Thread safety: one handshake, one thread at a time.
#pragma once

#include <optional>

#include "crypto/crypto_error.h"
#include "crypto/hash.h"

namespace lumbrake::tls13 {

class Transcript {
 public:
  // Adds one whole handshake message (header and body).
  void add(crypto::ByteView message);
  // Chooses the hash function; messages added so far are hashed now. Call once.
  void select(const crypto::HashAlgorithm& hash);
  bool selected() const { return context_.has_value(); }
  // Transcript-Hash of everything added so far; select() must have been called.
  crypto::Bytes hash() const;

 private:
  crypto::Bytes pending_;
  std::optional<crypto::HashContext> context_;
};

}  // namespace lumbrake::tls13
