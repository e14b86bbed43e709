#include "crypto/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/blake3_simd.h"

namespace lumbrake::crypto {

using namespace blake3_internal;

namespace {

using Words16 = std::array<std::uint32_t, 16>;
using ChainingValue = std::array<std::uint32_t, 8>;

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

Words16 load_block(const std::uint8_t* block) {
  Words16 m;
  for (std::size_t i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  return m;
}

ChainingValue make_cv(const std::uint32_t* words) {
  ChainingValue cv;
  std::copy_n(words, cv.size(), cv.begin());
  return cv;
}

// The quarter-round mixing function G.
inline void mix(Words16& v, std::size_t a, std::size_t b, std::size_t c, std::size_t d,
                std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

// The compression function: returns the full 16-word state after the rounds, before the
// feed-forward (see compress_cv and compress_xof).
Words16 compress_rounds(const ChainingValue& cv, const Words16& m, std::uint64_t counter,
                        std::uint32_t block_len, std::uint32_t flags) {
  Words16 v;
  std::copy(cv.begin(), cv.end(), v.begin());
  std::copy_n(kIv, 4, v.begin() + 8);
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
#pragma GCC unroll 7
  for (const auto& s : kSchedule.word) {
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  return v;
}

// Chaining value output: the first 8 words of the compression output.
ChainingValue compress_cv(const ChainingValue& cv, const Words16& m, std::uint64_t counter,
                          std::uint32_t block_len, std::uint32_t flags) {
  const Words16 v = compress_rounds(cv, m, counter, block_len, flags);
  ChainingValue out;
  for (std::size_t i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
  return out;
}

// Full 64-byte compression output, used for root (extended) output.
Words16 compress_xof(const ChainingValue& cv, const Words16& m, std::uint64_t counter,
                     std::uint32_t block_len, std::uint32_t flags) {
  Words16 v = compress_rounds(cv, m, counter, block_len, flags);
  for (std::size_t i = 0; i < 8; ++i) {
    v[i] ^= v[i + 8];
    v[i + 8] ^= cv[i];
  }
  return v;
}

// A node whose compression has not been done yet: either its chaining value is taken (inner
// node) or, with the ROOT flag, any number of output bytes.
struct Output {
  ChainingValue cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  ChainingValue chaining_value() const { return compress_cv(cv, block, counter, block_len, flags); }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_block = 0;
    while (!out.empty()) {
      const Words16 words = compress_xof(cv, block, output_block, block_len, flags | kRoot);
      std::array<std::uint8_t, kBlockLen> bytes;
      for (std::size_t i = 0; i < words.size(); ++i) store_le32(bytes.data() + 4 * i, words[i]);
      const std::size_t take = std::min(out.size(), bytes.size());
      std::memcpy(out.data(), bytes.data(), take);
      out = out.subspan(take);
      ++output_block;
    }
  }
};

Output parent_output(const ChainingValue& left, const ChainingValue& right,
                     const ChainingValue& key, std::uint32_t flags) {
  Output o{key, {}, 0, kBlockLen, flags | kParent};
  std::copy(left.begin(), left.end(), o.block.begin());
  std::copy(right.begin(), right.end(), o.block.begin() + 8);
  return o;
}

// The widest variant this CPU runs, chosen on first use (safe from any static initializer).
void hash_many(const HashManyJob& job) {
  static const HashManyFn best = [] {
    const HashManyVariants variants = supported_hash_many_variants();
    return variants.variant[variants.count - 1].fn;
  }();
  best(job);
}

}  // namespace

namespace blake3_internal {

void hash_many_portable(const HashManyJob& job) {
  const std::uint8_t* input = job.input;
  std::uint8_t* out = job.out;
  for (std::size_t i = 0; i < job.count; ++i, out += 32) {
    const std::uint64_t counter = job.counter + (job.increment_counter ? i : 0);
    ChainingValue cv = make_cv(job.key);
    for (std::size_t b = 0; b < job.blocks; ++b, input += kBlockLen) {
      std::uint32_t flags = job.flags;
      if (b == 0) flags |= job.flags_first;
      if (b + 1 == job.blocks) flags |= job.flags_last;
      cv = compress_cv(cv, load_block(input), counter, kBlockLen, flags);
    }
    for (std::size_t w = 0; w < cv.size(); ++w) store_le32(out + 4 * w, cv[w]);
  }
}

HashManyVariants supported_hash_many_variants() {
  HashManyVariants v{{{"portable", hash_many_portable}}, 1};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.1")) v.variant[v.count++] = {"sse4.1", hash_many_sse41};
  if (__builtin_cpu_supports("avx2")) v.variant[v.count++] = {"avx2", hash_many_avx2};
  if (__builtin_cpu_supports("avx512f")) v.variant[v.count++] = {"avx512f", hash_many_avx512};
#endif
  return v;
}

}  // namespace blake3_internal

Blake3Hasher::Blake3Hasher() : Blake3Hasher(make_cv(kIv), 0) {}

Blake3Hasher::Blake3Hasher(const ChainingValue& key, std::uint32_t flags)
    : key_(key), flags_(flags) {
  static_assert(Blake3Hasher::kChunkLen == blake3_internal::kChunkLen &&
                Blake3Hasher::kBlockLen == blake3_internal::kBlockLen);
  chunk_.cv = key_;
}

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, kKeyLen> key) {
  ChainingValue words;
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = load_le32(key.data() + 4 * i);
  return Blake3Hasher(words, kKeyedHash);
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher context_hasher(make_cv(kIv), kDeriveKeyContext);
  context_hasher.update(
      std::span(reinterpret_cast<const std::uint8_t*>(context.data()), context.size()));
  const auto context_key = context_hasher.finalize();
  ChainingValue words;
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = load_le32(context_key.data() + 4 * i);
  return Blake3Hasher(words, kDeriveKeyMaterial);
}

std::array<std::uint8_t, Blake3Hasher::kOutLen> Blake3Hasher::hash(
    std::span<const std::uint8_t> data) {
  Blake3Hasher hasher;
  hasher.update(data);
  return hasher.finalize();
}

void Blake3Hasher::push_subtree_cv(ChainingValue cv, std::uint64_t total_chunks, int level) {
  // The stack holds one complete subtree per set bit of the chunk count before this one; each
  // subtree of the same size that the new one completes is merged into it.
  for (std::uint64_t same_size = total_chunks >> level; (same_size & 1) == 0; same_size >>= 1) {
    cv = parent_output(cv_stack_[--cv_stack_len_], cv, key_, flags_).chaining_value();
  }
  cv_stack_[cv_stack_len_++] = cv;
}

std::size_t Blake3Hasher::hash_whole_chunks(std::span<const std::uint8_t> data) {
  // Whole subtrees of up to kMaxChunks chunks at a time: all chunks of a subtree go through the
  // vector code side by side, then each level of its parents.
  constexpr std::size_t kMaxChunks = 64;
  std::array<std::uint8_t, 32 * kMaxChunks> cvs;
  std::array<std::uint8_t, 16 * kMaxChunks> parents;
  std::size_t done = 0;
  while (data.size() - done >= kChunkLen) {
    const std::size_t available = std::min(kMaxChunks, (data.size() - done) / kChunkLen);
    // The largest power of two that fits and keeps the subtree aligned in the tree.
    int level = 0;
    while ((std::size_t{2} << level) <= available &&
           chunk_counter_ % (std::uint64_t{2} << level) == 0) {
      ++level;
    }
    const std::size_t count = std::size_t{1} << level;
    hash_many({data.data() + done, count, kChunkLen / kBlockLen, key_.data(), chunk_counter_, true,
               flags_, kChunkStart, kChunkEnd, cvs.data()});
    for (std::size_t n = count / 2; n >= 1; n /= 2) {
      hash_many({cvs.data(), n, 1, key_.data(), 0, false, flags_ | kParent, 0, 0, parents.data()});
      std::copy_n(parents.begin(), 32 * n, cvs.begin());
    }
    ChainingValue cv;
    for (std::size_t w = 0; w < cv.size(); ++w) cv[w] = load_le32(cvs.data() + 4 * w);
    chunk_counter_ += count;
    push_subtree_cv(cv, chunk_counter_, level);
    done += count * kChunkLen;
  }
  return done;
}

void Blake3Hasher::update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // The current chunk (or block) is only closed once more input is known to follow, because
    // the last one is compressed differently.
    if (chunk_.len() == kChunkLen) {
      const Output chunk_out{chunk_.cv, load_block(chunk_.block.data()), chunk_counter_, kBlockLen,
                             flags_ | kChunkEnd};
      ++chunk_counter_;
      push_subtree_cv(chunk_out.chaining_value(), chunk_counter_, 0);
      chunk_ = ChunkState{};
      chunk_.cv = key_;
    }
    if (chunk_.len() == 0 && data.size() > kChunkLen) {
      // Whole chunks straight from the input, leaving at least one byte for the chunk state.
      const std::size_t whole = (data.size() - 1) / kChunkLen * kChunkLen;
      data = data.subspan(hash_whole_chunks(data.first(whole)));
      continue;
    }
    if (chunk_.block_len == kBlockLen) {
      const std::uint32_t block_flags = flags_ | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      chunk_.cv = compress_cv(chunk_.cv, load_block(chunk_.block.data()), chunk_counter_, kBlockLen,
                              block_flags);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      chunk_.block.fill(0);
    }
    const std::size_t take = std::min(data.size(), kBlockLen - chunk_.block_len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, data.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data = data.subspan(take);
  }
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
  const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
  Output node{chunk_.cv, load_block(chunk_.block.data()), chunk_counter_, chunk_.block_len,
              flags_ | start | kChunkEnd};
  for (std::size_t i = cv_stack_len_; i-- > 0;) {
    node = parent_output(cv_stack_[i], node.chaining_value(), key_, flags_);
  }
  node.root_bytes(out);
}

std::array<std::uint8_t, Blake3Hasher::kOutLen> Blake3Hasher::finalize() const {
  std::array<std::uint8_t, kOutLen> out;
  finalize(out);
  return out;
}

}  // namespace lumbrake::crypto
