// RollingHash and SourceIndex: how the encoder finds where a block of the target occurs in the
// source, wherever in the source it lies.
//
// RollingHash is a polynomial hash over the last kBlockSize bytes, moved along a byte at a time
// in constant time. SourceIndex rolls it over the whole source once and keeps, for a sample of
// positions, the position of each block under its hash. The sample is chosen by content, not
// by offset: a block is indexed when its hash has `step` low zero bits, so the same bytes are
// sampled in the target wherever they moved to, and the target needs a table look-up only at
// the blocks that pass the same test. Sources up to 4 MiB index every position; larger ones
// double the step until at most 2^27 blocks are indexed, in a table of at most 2^26 buckets
// (256 MiB, in huge pages where the system gives them).
//
// Thread safety: a SourceIndex is immutable once built; const access from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace lumbrake::vcdiff {

class RollingHash {
 public:
  static constexpr std::size_t kBlockSize = 16;

  // The hash of the kBlockSize bytes at `block`.
  static std::uint64_t of(const std::uint8_t* block);
  // The hash of the block one byte further: `out` leaves at the front, `in` enters at the back.
  static std::uint64_t roll(std::uint64_t hash, std::uint8_t out, std::uint8_t in) {
    return (hash - out * kOutFactor) * kBase + in;
  }

 private:
  static constexpr std::uint64_t kBase = 0x9E3779B97F4A7C15;
  static const std::uint64_t kOutFactor;  // kBase to the power kBlockSize - 1
};

class SourceIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // Sources of this many bytes or more are not indexed (positions are 32-bit).
  static constexpr std::uint64_t kMaxSourceSize = kNone;

  explicit SourceIndex(std::span<const std::uint8_t> source);

  // Whether blocks with this hash are in the sample.
  bool sampled(std::uint64_t hash) const { return (mix(hash) & sample_mask_) == 0; }

  // The source position of an indexed block with this hash, or kNone. The bytes may differ.
  std::uint32_t find(std::uint64_t hash) const { return table_[bucket(hash)]; }

  // Starts loading the bucket that find(hash) reads into the cache.
  void prefetch(std::uint64_t hash) const {
    if (sampled(hash)) __builtin_prefetch(&table_[bucket(hash)]);
  }

 private:
  static std::uint64_t mix(std::uint64_t hash) { return (hash ^ hash >> 29) * 0xBF58476D1CE4E5B9; }
  std::size_t bucket(std::uint64_t hash) const {
    return static_cast<std::size_t>(mix(hash) >> table_shift_);
  }

  // Memory from std::aligned_alloc, given back with std::free.
  struct Free {
    void operator()(std::uint32_t* p) const;
  };

  std::uint64_t sample_mask_ = 0;
  int table_shift_ = 64;
  std::unique_ptr<std::uint32_t[], Free> table_;
};

}  // namespace lumbrake::vcdiff
