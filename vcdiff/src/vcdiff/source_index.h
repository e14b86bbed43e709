// RollingHash, SourceIndex, WindowIndex and AnchorIndex: how the encoder finds where a block of
// the target occurs in the source (SourceIndex, wherever in the source it lies), in the part of
// it that the encoder holds (WindowIndex), or about where the target goes on in a source too
// large to be held (AnchorIndex).
//
// RollingHash is a polynomial hash over the last kBlockSize bytes, moved along a byte at a time
// in constant time. SourceIndex rolls it over the whole source once and keeps, for a sample of
// positions, the position of each block under its hash. The sample is chosen by content, not
// by offset: a block is indexed when its hash has `step` low zero bits, so the same bytes are
// sampled in the target wherever they moved to, and the target needs a table look-up only at
// the blocks that pass the same test. Sources up to 128 MiB index every position; larger ones
// double the step until at most 2^27 blocks are indexed, in a table of at most 2^26 buckets
// (256 MiB, in huge pages where the system gives them).
//
// WindowIndex serves a source too large to be held whole: the encoder holds a window of it that
// moves with the target, a piece at a time, and adds the pieces that entered the window to the
// index before it looks the index up. It keeps the block at every kStride-th position, not a
// sample by content: the source is hashed a block at a time instead of rolled over byte by byte,
// which is most of what indexing gigabytes would cost, and the target, whose unmatched stretches
// are few and short, is looked up at every position instead. A bucket keeps the last block added
// under it, as a position modulo 2^32 read back relative to the window: the blocks of pieces that
// left the window are never removed, and fall outside it or fail the comparison with the bytes
// that every candidate goes through.
//
// AnchorIndex holds one block every `stride` bytes of such a source (at most kMaxAnchors), read
// by position without reading the rest: where a target window finds little of itself in the
// source window (after an insertion, a deletion or a move larger than the window follows), the
// anchors its bytes hold tell where in the source it came from.
//
// Thread safety: an index is not changed while it is read; const access from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "vcdiff/io.h"
#include "vcdiff/match.h"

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

// The buckets of an index, from std::aligned_alloc and given back with std::free: a table of a
// huge page or more starts on one and is advised into huge pages, since it is read at random
// and huge pages spare most of the address translation misses.
struct FreeBuckets {
  void operator()(std::uint32_t* p) const;
};
using Buckets = std::unique_ptr<std::uint32_t[], FreeBuckets>;

// `count` buckets, each set to `fill`; throws std::bad_alloc when there is no memory.
Buckets allocate_buckets(std::size_t count, std::uint32_t fill);

class SourceIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // Sources of this many bytes or more are not indexed (positions are 32-bit).
  static constexpr std::uint64_t kMaxSourceSize = kNone;

  explicit SourceIndex(std::span<const std::uint8_t> source);

  // The size of the table of the index of a source of `size` bytes.
  static std::uint64_t table_bytes(std::uint64_t size);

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

  std::uint64_t sample_mask_ = 0;
  int table_shift_ = 64;
  Buckets table_;
};

class WindowIndex {
 public:
  static constexpr std::size_t kBlockSize = 16;
  static constexpr std::size_t kStride = 16;

  // An index for windows of up to `window_size` bytes (less than 4 GiB).
  explicit WindowIndex(std::uint64_t window_size);

  // The size of the table of an index for windows of `window_size` bytes.
  static std::uint64_t table_bytes(std::uint64_t window_size);

  // The hash of the kBlockSize bytes at `block`.
  static std::uint64_t hash(const std::uint8_t* block) {
    return ((load64(block) * kFirstFactor) ^ load64(block + 8)) * kSecondFactor;
  }

  // Adds the blocks of `piece`, the source bytes from `position` on, that start at a multiple of
  // kStride.
  void add(std::uint64_t position, std::span<const std::uint8_t> piece);

  // The position of a block in [begin, end) that may have this hash, or `end` when the index
  // holds none: the last block added under the bucket of this hash, unless the few bits of the
  // hash kept beside it differ. The bytes there may differ.
  std::uint64_t find(std::uint64_t hash, std::uint64_t begin, std::uint64_t end) const {
    const std::uint32_t kept = table_[bucket(hash)];
    if ((kept & kTagMask) != tag(hash)) return end;
    const std::uint64_t first = begin / kStride;
    const std::uint64_t block =
        first + (((kept >> kTagBits) - static_cast<std::uint32_t>(first)) & kBlockMask);
    const std::uint64_t position = block * kStride;
    return position >= begin && position < end ? position : end;
  }

  // Starts loading the bucket that find(hash) reads into the cache.
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&table_[bucket(hash)]); }

 private:
  static constexpr std::uint64_t kFirstFactor = 0x9E3779B97F4A7C15;
  static constexpr std::uint64_t kSecondFactor = 0xBF58476D1CE4E5B9;
  // A bucket holds the block's number (its position over kStride) modulo 2^28 and 4 bits of
  // the hash (from below the bits that choose the bucket), which spare most of the comparisons
  // with source bytes at random places for blocks that only share a bucket.
  static constexpr int kTagBits = 4;
  static constexpr std::uint32_t kTagMask = (1u << kTagBits) - 1;
  static constexpr std::uint32_t kBlockMask = ~std::uint32_t{0} >> kTagBits;
  static std::uint32_t tag(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash) & kTagMask;
  }

  std::size_t bucket(std::uint64_t hash) const {
    return static_cast<std::size_t>(hash >> table_shift_);
  }

  int table_shift_ = 64;
  Buckets table_;
};

class AnchorIndex {
 public:
  static constexpr std::size_t kBlockSize = WindowIndex::kBlockSize;
  static constexpr std::size_t kMaxAnchors = std::size_t{1} << 16;
  // What find() returns for a block that is no anchor.
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  // Reads the anchors of `source`: the block at every stride-th position, the stride a multiple
  // of 4 KiB (a page read per anchor) that keeps them at most kMaxAnchors. Blocks of one byte
  // repeated are left out: they are everywhere, and runs in the target become RUN instructions.
  static Result<AnchorIndex> read(ByteReader& source);

  // The memory an index takes, whatever the source.
  static std::uint64_t memory();

  // The source position of an anchor whose block has the hash (WindowIndex::hash) of the block
  // at `block`, or kNone; the bytes may differ where two blocks share a 64-bit hash.
  std::uint64_t find(const std::uint8_t* block) const;

 private:
  static constexpr int kSlotBits = 17;  // twice as many slots as anchors
  static constexpr int kFilterBits = 20;

  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t position = kNone;
  };

  void add(std::uint64_t hash, std::uint64_t position);

  std::vector<Slot> slots_;
  // One bit a hash value of the anchors' (their top kFilterBits bits), which spares a look-up in
  // slots_ at nearly every position of the target.
  std::vector<std::uint64_t> filter_;
};

}  // namespace lumbrake::vcdiff
