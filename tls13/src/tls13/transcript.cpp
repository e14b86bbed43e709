#include "tls13/transcript.h"

#include <cstdlib>

namespace lumbrake::tls13 {

void Transcript::add(crypto::ByteView message) {
  if (context_) {
    context_->update(message);
  } else {
    pending_.insert(pending_.end(), message.begin(), message.end());
  }
}

void Transcript::select(const crypto::HashAlgorithm& hash) {
  if (context_) std::abort();  // the suite is chosen once
  context_.emplace(hash.start());
  context_->update(pending_);
  pending_.clear();
  pending_.shrink_to_fit();
}

crypto::Bytes Transcript::hash() const {
  if (!context_) std::abort();
  return context_->fork_finish();
}

}  // namespace lumbrake::tls13
