#include "vcdiff/source_index.h"

namespace lumbrake::vcdiff {

namespace {

// About this many blocks are indexed at most: 32 MiB of table.
constexpr std::size_t kMaxIndexed = std::size_t{1} << 22;

constexpr std::uint64_t power(std::uint64_t base, std::size_t exponent) {
  std::uint64_t result = 1;
  for (std::size_t i = 0; i < exponent; ++i) result *= base;
  return result;
}

}  // namespace

const std::uint64_t RollingHash::kOutFactor = power(kBase, kBlockSize - 1);

std::uint64_t RollingHash::of(const std::uint8_t* block) {
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) hash = hash * kBase + block[i];
  return hash;
}

SourceIndex::SourceIndex(std::span<const std::uint8_t> source) {
  std::size_t step = 1;
  while (source.size() / step > kMaxIndexed) step *= 2;
  sample_mask_ = step - 1;
  // Twice as many buckets as sampled blocks, so that few of them collide.
  int bits = 1;
  while ((std::size_t{1} << bits) < 2 * (source.size() / step)) ++bits;
  table_shift_ = 64 - bits;
  table_.assign(std::size_t{1} << bits, kNone);
  if (source.size() < RollingHash::kBlockSize || source.size() > kMaxSourceSize) return;

  const std::uint8_t* bytes = source.data();
  const std::size_t last = source.size() - RollingHash::kBlockSize;
  std::uint64_t hash = RollingHash::of(bytes);
  for (std::size_t pos = 0;; ++pos) {
    if (sampled(hash)) {
      // The first block with a hash keeps its bucket: repeats in the source add nothing.
      std::uint32_t& slot = table_[bucket(hash)];
      if (slot == kNone) slot = static_cast<std::uint32_t>(pos);
    }
    if (pos == last) break;
    hash = RollingHash::roll(hash, bytes[pos], bytes[pos + RollingHash::kBlockSize]);
  }
}

}  // namespace lumbrake::vcdiff
