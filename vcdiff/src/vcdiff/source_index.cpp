#include "vcdiff/source_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <vector>

namespace lumbrake::vcdiff {

namespace {

// At most this many blocks are indexed, in at most 2^kMaxTableBits buckets: sources up to
// 128 MiB have every position in the index.
constexpr std::size_t kMaxIndexed = std::size_t{1} << 27;
constexpr int kMaxTableBits = 26;

constexpr std::size_t kHugePage = std::size_t{2} << 20;

constexpr std::uint64_t power(std::uint64_t base, std::size_t exponent) {
  std::uint64_t result = 1;
  for (std::size_t i = 0; i < exponent; ++i) result *= base;
  return result;
}

// The sampling step of a SourceIndex and the bits of its bucket numbers.
struct Shape {
  std::uint64_t step;
  int bits;
};

Shape shape_for(std::uint64_t size) {
  std::uint64_t step = 1;
  while (size / step > kMaxIndexed) step *= 2;
  int bits = 1;
  while (bits < kMaxTableBits && (std::uint64_t{1} << bits) < 2 * (size / step)) ++bits;
  return {step, bits};
}

// A WindowIndex has about one bucket per indexed block: a block that loses its bucket to
// another is one of several in any match worth finding through the index.
int window_table_bits(std::uint64_t window_size) {
  int bits = 10;
  while (bits < 32 && (std::uint64_t{1} << bits) < window_size / WindowIndex::kStride) ++bits;
  return bits;
}

}  // namespace

const std::uint64_t RollingHash::kOutFactor = power(kBase, kBlockSize - 1);

std::uint64_t RollingHash::of(const std::uint8_t* block) {
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) hash = hash * kBase + block[i];
  return hash;
}

void FreeBuckets::operator()(std::uint32_t* p) const { std::free(p); }

Buckets allocate_buckets(std::size_t count, std::uint32_t fill) {
  const std::size_t alignment = count * sizeof(std::uint32_t) >= kHugePage ? kHugePage : 64;
  const std::size_t bytes = (count * sizeof(std::uint32_t) + alignment - 1) / alignment * alignment;
  Buckets buckets(static_cast<std::uint32_t*>(std::aligned_alloc(alignment, bytes)));
  if (!buckets) throw std::bad_alloc();
  if (alignment == kHugePage) {
    ::madvise(buckets.get(), bytes, MADV_HUGEPAGE);  // advice only: the table works without
  }
  std::fill_n(buckets.get(), count, fill);
  return buckets;
}

std::uint64_t SourceIndex::table_bytes(std::uint64_t size) {
  return (std::uint64_t{1} << shape_for(size).bits) * sizeof(std::uint32_t);
}

SourceIndex::SourceIndex(std::span<const std::uint8_t> source) {
  const Shape shape = shape_for(source.size());
  sample_mask_ = shape.step - 1;
  table_shift_ = 64 - shape.bits;
  table_ = allocate_buckets(std::size_t{1} << shape.bits, kNone);
  if (source.size() < RollingHash::kBlockSize || source.size() > kMaxSourceSize) return;

  // The buckets of a batch of blocks are found first and filled after, each fetched into the
  // cache a few blocks ahead of its turn: the table is far larger than the cache.
  constexpr std::size_t kBatch = 1024;
  constexpr std::size_t kPrefetchDistance = 64;
  struct Entry {
    std::size_t bucket;
    std::uint32_t pos;
  };
  std::vector<Entry> batch;
  batch.reserve(kBatch);
  const std::uint8_t* bytes = source.data();
  const std::size_t blocks = source.size() - RollingHash::kBlockSize + 1;
  std::uint64_t hash = RollingHash::of(bytes);
  for (std::size_t pos = 0; pos < blocks;) {
    batch.clear();
    const std::size_t batch_end = std::min(blocks, pos + kBatch);
    for (; pos < batch_end; ++pos) {
      if (sampled(hash)) batch.push_back({bucket(hash), static_cast<std::uint32_t>(pos)});
      if (pos + 1 < blocks)
        hash = RollingHash::roll(hash, bytes[pos], bytes[pos + RollingHash::kBlockSize]);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i + kPrefetchDistance < batch.size())
        __builtin_prefetch(&table_[batch[i + kPrefetchDistance].bucket]);
      // The first block with a hash keeps its bucket: repeats in the source add nothing.
      std::uint32_t& slot = table_[batch[i].bucket];
      if (slot == kNone) slot = batch[i].pos;
    }
  }
}

WindowIndex::WindowIndex(std::uint64_t window_size) {
  const int bits = window_table_bits(window_size);
  table_shift_ = 64 - bits;
  table_ = allocate_buckets(std::size_t{1} << bits, 0);
}

std::uint64_t WindowIndex::table_bytes(std::uint64_t window_size) {
  return (std::uint64_t{1} << window_table_bits(window_size)) * sizeof(std::uint32_t);
}

void WindowIndex::add(std::uint64_t position, std::span<const std::uint8_t> piece) {
  if (piece.size() < kBlockSize) return;
  // The table is far larger than the cache: each bucket is fetched a few blocks ahead of its
  // turn.
  constexpr std::size_t kAhead = 32 * kStride;
  const std::size_t first = static_cast<std::size_t>((kStride - position % kStride) % kStride);
  const std::size_t last = piece.size() - kBlockSize;  // the last offset a block starts at
  const std::uint8_t* bytes = piece.data();
  for (std::size_t at = first; at <= last; at += kStride) {
    if (at + kAhead <= last) prefetch(hash(bytes + at + kAhead));
    const std::uint64_t h = hash(bytes + at);
    const auto block = static_cast<std::uint32_t>((position + at) / kStride);
    table_[bucket(h)] = block << kTagBits | tag(h);
  }
}

namespace {

// The stride of the anchors of a source of `size` bytes.
std::uint64_t anchor_stride(std::uint64_t size) {
  constexpr std::uint64_t kPage = 4096;
  const std::uint64_t stride = (size + AnchorIndex::kMaxAnchors - 1) / AnchorIndex::kMaxAnchors;
  return std::max(kPage, (stride + kPage - 1) / kPage * kPage);
}

bool one_byte_repeated(std::span<const std::uint8_t> block) {
  return std::all_of(block.begin(), block.end(), [&](std::uint8_t b) { return b == block[0]; });
}

}  // namespace

Result<AnchorIndex> AnchorIndex::read(ByteReader& source) {
  AnchorIndex index;
  index.slots_.resize(std::size_t{1} << kSlotBits);
  index.filter_.resize((std::size_t{1} << kFilterBits) / 64);
  const std::uint64_t stride = anchor_stride(source.size());
  std::array<std::uint8_t, kBlockSize> block;
  for (std::uint64_t at = 0; at + kBlockSize <= source.size(); at += stride) {
    LB_TRY(source.read_at(at, block));
    if (!one_byte_repeated(block)) index.add(WindowIndex::hash(block.data()), at);
  }
  return index;
}

std::uint64_t AnchorIndex::memory() {
  return (std::uint64_t{1} << kSlotBits) * sizeof(Slot) + (std::uint64_t{1} << kFilterBits) / 8;
}

void AnchorIndex::add(std::uint64_t hash, std::uint64_t position) {
  const std::size_t mask = slots_.size() - 1;
  // Linear probing; the first anchor with a hash keeps it.
  for (std::size_t i = static_cast<std::size_t>(hash >> (64 - kSlotBits));; i = (i + 1) & mask) {
    if (slots_[i].position == kNone) {
      slots_[i] = {hash, position};
      break;
    }
    if (slots_[i].hash == hash) return;
  }
  const auto bit = static_cast<std::size_t>(hash >> (64 - kFilterBits));
  filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

std::uint64_t AnchorIndex::find(const std::uint8_t* block) const {
  const std::uint64_t hash = WindowIndex::hash(block);
  const auto bit = static_cast<std::size_t>(hash >> (64 - kFilterBits));
  if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) return kNone;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(hash >> (64 - kSlotBits));; i = (i + 1) & mask) {
    if (slots_[i].position == kNone) return kNone;
    if (slots_[i].hash == hash) return slots_[i].position;
  }
}

}  // namespace lumbrake::vcdiff
