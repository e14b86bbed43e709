// PathMtuSearch: datagram packetization layer path MTU discovery (RFC 8899) for one QUIC path,
// as a state machine without I/O: it says how large the connection's packets may be, when to send
// a probe packet of which size, and learns from the probes acknowledged or lost.
//
// A path starts at the base size of 1,200 bytes that every QUIC path carries. The first probe
// tries the largest size the local interface allows (on most paths the interface's MTU is the
// path's); a size whose probe is lost kMaxProbes times in a row is taken to be too large, and
// the search halves the range between the largest size acknowledged and the smallest refused
// until it is narrower than kResolution. A search that ended below the largest size starts again
// kRaiseInterval later, since the path may have grown. When packets of the size in use stop
// arriving (black_hole()), the path goes back to the base size and searches again below the size
// that failed. Sizes are UDP payloads; they never go below the base nor above the largest.
//
// Thread safety: none; the connection that owns it calls it from its strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumbrake::quic {

class PathMtuSearch {
 public:
  // QUIC's smallest datagram (RFC 9000 section 14): every path must carry it.
  static constexpr std::size_t kBaseSize = 1200;
  // Losses in a row of probes of one size before that size counts as too large (RFC 8899
  // MAX_PROBES).
  static constexpr int kMaxProbes = 3;
  // The search stops when the largest size acknowledged is within this much of the smallest
  // refused.
  static constexpr std::size_t kResolution = 16;
  // A search that ended below the largest size starts again after this long (RFC 8899
  // PMTU_RAISE_TIMER), in nanoseconds like ngtcp2's clock.
  static constexpr std::uint64_t kRaiseInterval = 600ull * 1'000'000'000;

  // A path whose packets may be at most `largest` bytes (at least kBaseSize).
  explicit PathMtuSearch(std::size_t largest);

  // The size of the connection's packets now: the largest one acknowledged.
  std::size_t size() const { return confirmed_; }
  std::size_t largest() const { return largest_; }
  // The size of the probe to send at `now`, if one is due: none while one is in flight, or once
  // the search has ended (until its raise interval is over).
  std::optional<std::size_t> probe_due(std::uint64_t now);

  // A probe of `size` bytes has been sent, the one probe_due() asked for.
  void probe_sent(std::size_t size);
  // The peer acknowledged the probe of `size` bytes; true when that made size() grow.
  bool probe_acknowledged(std::size_t size, std::uint64_t now);
  // The probe of `size` bytes was declared lost.
  void probe_lost(std::size_t size, std::uint64_t now);
  // Packets of size() no longer arrive: back to the base size, searching below the size that
  // failed. Nothing changes at the base size.
  void black_hole();

  // Lowers the largest size, e.g. to what the peer takes once its transport parameters are in.
  void limit(std::size_t largest);

  bool searching() const { return !search_ended_; }

 private:
  // The size to try next, or nothing when the range is narrow enough.
  std::optional<std::size_t> next_candidate() const;
  void end_search(std::uint64_t now);

  std::size_t largest_;
  std::size_t confirmed_ = kBaseSize;  // acknowledged (the base needs none)
  std::size_t refused_;                // the smallest size taken to be too large, exclusive
  std::optional<std::size_t> in_flight_;
  std::optional<std::size_t> failing_;  // the size whose probes have been lost
  int losses_ = 0;                      // in a row, of probes of failing_
  bool search_ended_ = false;
  std::uint64_t search_again_at_ = 0;
};

}  // namespace lumbrake::quic
