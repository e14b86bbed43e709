// BLAKE3 compression of several inputs at once, one input per vector lane ("word-sliced": vector
// register i holds state word i of every input). Included only by the SIMD translation units,
// each of which defines a lane type V and instantiates hash_many_lanes<V>:
//   V::T, V::kLanes, splat, load_aligned, store_aligned, add, bit_xor, rotr16, rotr12, rotr8,
//   rotr7, unpack_lo32, unpack_hi32, unpack_lo64, unpack_hi64, and
//   load_message(block, stride, m): m[w] = word w of the 64-byte block at block + lane * stride.
//
// Thread safety: pure functions.
//
// Everything here has internal linkage and uses no library templates, so nothing compiled for a
// wider instruction set can end up shared with code that runs on any CPU.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/blake3_simd.h"

namespace lumbrake::crypto::blake3_internal {
namespace {

// For rows r[4g .. 4g+3] (g = 0 .. kLanes/4 - 1), sets x[4g + k] so that its 128-bit lane q
// holds word 4q + k of those four rows in row order: the 4x4 word transposes inside each
// 128-bit lane, which every wider transpose finishes by moving whole lanes.
template <class V>
inline void transpose_4x4_in_lanes(const typename V::T* r, typename V::T* x) {
#pragma GCC unroll 16
  for (std::size_t g = 0; g < V::kLanes / 4; ++g) {
    const auto* rows = r + 4 * g;
    const auto ab_lo = V::unpack_lo32(rows[0], rows[1]);
    const auto ab_hi = V::unpack_hi32(rows[0], rows[1]);
    const auto cd_lo = V::unpack_lo32(rows[2], rows[3]);
    const auto cd_hi = V::unpack_hi32(rows[2], rows[3]);
    x[4 * g + 0] = V::unpack_lo64(ab_lo, cd_lo);
    x[4 * g + 1] = V::unpack_hi64(ab_lo, cd_lo);
    x[4 * g + 2] = V::unpack_lo64(ab_hi, cd_hi);
    x[4 * g + 3] = V::unpack_hi64(ab_hi, cd_hi);
  }
}

template <class V>
inline void mix_lanes(typename V::T* v, std::size_t a, std::size_t b, std::size_t c, std::size_t d,
                      typename V::T x, typename V::T y) {
  v[a] = V::add(V::add(v[a], v[b]), x);
  v[d] = V::rotr16(V::bit_xor(v[d], v[a]));
  v[c] = V::add(v[c], v[d]);
  v[b] = V::rotr12(V::bit_xor(v[b], v[c]));
  v[a] = V::add(V::add(v[a], v[b]), y);
  v[d] = V::rotr8(V::bit_xor(v[d], v[a]));
  v[c] = V::add(v[c], v[d]);
  v[b] = V::rotr7(V::bit_xor(v[b], v[c]));
}

// How far ahead compress_group prefetches its inputs: about 1.7 times the speed on inputs
// that come from memory rather than cache.
inline constexpr std::size_t kPrefetchBlocks = 4;

// Compresses kLanes inputs starting at `input` (input i at input + i * stride) into out.
template <class V>
void compress_group(const HashManyJob& job, const std::uint8_t* input, std::uint64_t counter,
                    std::uint8_t* out) {
  using T = typename V::T;
  constexpr std::size_t kLanes = V::kLanes;
  const std::size_t stride = job.blocks * kBlockLen;

  alignas(64) std::uint32_t lane_words[2][kLanes];
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const std::uint64_t c = counter + (job.increment_counter ? lane : 0);
    lane_words[0][lane] = static_cast<std::uint32_t>(c);
    lane_words[1][lane] = static_cast<std::uint32_t>(c >> 32);
  }
  const T counter_lo = V::load_aligned(lane_words[0]);
  const T counter_hi = V::load_aligned(lane_words[1]);
  const T block_len = V::splat(static_cast<std::uint32_t>(kBlockLen));

  T h[8];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 8; ++i) h[i] = V::splat(job.key[i]);
  for (std::size_t b = 0; b < job.blocks; ++b) {
    {
      // Each lane reads its own stream; fetch kPrefetchBlocks blocks ahead in each, running on
      // into the next group's inputs (only an address: a prefetch never faults).
      std::size_t ahead = (b + kPrefetchBlocks) * kBlockLen;
      if (b + kPrefetchBlocks >= job.blocks) ahead += (kLanes - 1) * stride;
      const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(input) + ahead;
#pragma GCC unroll 16
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        __builtin_prefetch(reinterpret_cast<const void*>(base + lane * stride));
      }
    }
    T m[16];
    V::load_message(input + b * kBlockLen, stride, m);
    std::uint32_t flags = job.flags;
    if (b == 0) flags |= job.flags_first;
    if (b + 1 == job.blocks) flags |= job.flags_last;
    T v[16];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 8; ++i) v[i] = h[i];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 4; ++i) v[8 + i] = V::splat(kIv[i]);
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = block_len;
    v[15] = V::splat(flags);
#pragma GCC unroll 7
    for (int r = 0; r < kRounds; ++r) {
      const std::uint8_t* s = kSchedule.word[r];
      mix_lanes<V>(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      mix_lanes<V>(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      mix_lanes<V>(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      mix_lanes<V>(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      mix_lanes<V>(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      mix_lanes<V>(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      mix_lanes<V>(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      mix_lanes<V>(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 8; ++i) h[i] = V::bit_xor(v[i], v[i + 8]);
  }

  alignas(64) std::uint32_t cv_words[8][kLanes];
  for (std::size_t i = 0; i < 8; ++i) V::store_aligned(cv_words[i], h[i]);
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    for (std::size_t i = 0; i < 8; ++i) {
      const std::uint32_t w = cv_words[i][lane];
      std::uint8_t* p = out + 32 * lane + 4 * i;
      p[0] = static_cast<std::uint8_t>(w);
      p[1] = static_cast<std::uint8_t>(w >> 8);
      p[2] = static_cast<std::uint8_t>(w >> 16);
      p[3] = static_cast<std::uint8_t>(w >> 24);
    }
  }
}

template <class V>
void hash_many_lanes(const HashManyJob& job, HashManyFn narrower) {
  HashManyJob rest = job;
  const std::size_t stride = job.blocks * kBlockLen;
  while (rest.count >= V::kLanes) {
    compress_group<V>(rest, rest.input, rest.counter, rest.out);
    rest.input += V::kLanes * stride;
    rest.out += V::kLanes * 32;
    rest.count -= V::kLanes;
    if (rest.increment_counter) rest.counter += V::kLanes;
  }
  if (rest.count > 0) narrower(rest);
}

}  // namespace
}  // namespace lumbrake::crypto::blake3_internal
