/*
 * Keeps two bounds on the packet size, confirmed_ below and refused_ above, and closes the gap
 * between them. probe_due() picks a size through next_candidate(), the caller reports it with
 * probe_sent(), and its acknowledgement or its repeated loss then moves one of the bounds. Time
 * comes in only as the caller's `now`.
 */
#include "quic/path_mtu.h"

#include <algorithm>
#include <limits>

namespace lumbrake::quic {

// refused_ is computed from largest_, so largest_ has to stay declared before it. One above
// largest_ means that no size has been refused.
PathMtuSearch::PathMtuSearch(std::size_t largest)
    : largest_(std::max(largest, kBaseSize)), refused_(largest_ + 1) {
  if (largest_ == kBaseSize) search_ended_ = true;
  search_again_at_ = std::numeric_limits<std::uint64_t>::max();
}

std::optional<std::size_t> PathMtuSearch::next_candidate() const {
  if (failing_) return failing_;
  if (confirmed_ >= largest_) return std::nullopt;
  if (refused_ > largest_) return largest_;  // nothing refused yet: the interface's size first
  if (refused_ - confirmed_ <= kResolution) return std::nullopt;
  // With 1200 confirmed and 1452 refused, the next probe is 1200 + 252 / 2 = 1326 bytes.
  return confirmed_ + (refused_ - confirmed_) / 2;
}

void PathMtuSearch::end_search(std::uint64_t now) {
  search_ended_ = true;
  search_again_at_ =
      confirmed_ < largest_ ? now + kRaiseInterval : std::numeric_limits<std::uint64_t>::max();
}

std::optional<std::size_t> PathMtuSearch::probe_due(std::uint64_t now) {
  if (in_flight_) return std::nullopt;
  if (search_ended_) {
    if (now < search_again_at_) return std::nullopt;
    search_ended_ = false;
    refused_ = largest_ + 1;  // the path may have grown
  }
  const auto candidate = next_candidate();
  if (!candidate) end_search(now);
  return candidate;
}

void PathMtuSearch::probe_sent(std::size_t size) { in_flight_ = size; }

bool PathMtuSearch::probe_acknowledged(std::size_t size, std::uint64_t now) {
  if (in_flight_ == size) in_flight_.reset();
  if (failing_ && *failing_ <= size) {
    failing_.reset();
    losses_ = 0;
  }
  if (size <= confirmed_ || size > largest_) return false;
  confirmed_ = size;
  if (refused_ <= size) refused_ = largest_ + 1;  // a refusal that the path has disproved
  if (!search_ended_ && !next_candidate()) end_search(now);
  return true;
}

void PathMtuSearch::probe_lost(std::size_t size, std::uint64_t now) {
  // Ignores a loss reported for a probe that black_hole() has already dropped.
  if (in_flight_ != size) return;
  in_flight_.reset();
  if (size <= confirmed_) return;  // a smaller one has been acknowledged meanwhile
  if (failing_ == size) {
    ++losses_;
  } else {
    failing_ = size;
    losses_ = 1;
  }
  if (losses_ < kMaxProbes) return;
  refused_ = std::min(refused_, size);
  failing_.reset();
  losses_ = 0;
  if (!next_candidate()) end_search(now);
}

void PathMtuSearch::black_hole() {
  if (confirmed_ == kBaseSize) return;
  // The failed size becomes the exclusive upper bound, so the new search bisects below it instead
  // of starting at largest_.
  refused_ = confirmed_;
  confirmed_ = kBaseSize;
  in_flight_.reset();
  failing_.reset();
  losses_ = 0;
  search_ended_ = false;
}

void PathMtuSearch::limit(std::size_t largest) {
  largest_ = std::max(kBaseSize, std::min(largest_, largest));
  confirmed_ = std::min(confirmed_, largest_);
  // Keeps the "nothing refused" mark one above the lowered largest_, so next_candidate() still
  // tries that size first.
  refused_ = std::min(refused_, largest_ + 1);
  if (failing_ && *failing_ > largest_) {
    failing_.reset();
    losses_ = 0;
  }
  if (!search_ended_ && !in_flight_ && !next_candidate()) search_ended_ = true;
}

}  // namespace lumbrake::quic
