// BLAKE3 "hash many" with SSE4.1: four inputs at once. Compiled with -msse4.1; called only on
// CPUs that have it.
#if defined(__x86_64__)

#include <immintrin.h>

#include "crypto/blake3_x86_lanes.h"

namespace lumbrake::crypto::blake3_internal {
namespace {

struct Sse41 {
  using T = __m128i;
  static constexpr std::size_t kLanes = 4;

  static T splat(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static T load_aligned(const std::uint32_t* p) {
    return _mm_load_si128(reinterpret_cast<const T*>(p));
  }
  static void store_aligned(std::uint32_t* p, T x) { _mm_store_si128(reinterpret_cast<T*>(p), x); }
  static T add(T a, T b) { return _mm_add_epi32(a, b); }
  static T bit_xor(T a, T b) { return _mm_xor_si128(a, b); }
  static T rotr16(T x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static T rotr12(T x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static T rotr8(T x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static T rotr7(T x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }
  static T unpack_lo32(T a, T b) { return _mm_unpacklo_epi32(a, b); }
  static T unpack_hi32(T a, T b) { return _mm_unpackhi_epi32(a, b); }
  static T unpack_lo64(T a, T b) { return _mm_unpacklo_epi64(a, b); }
  static T unpack_hi64(T a, T b) { return _mm_unpackhi_epi64(a, b); }

  static void load_message(const std::uint8_t* block, std::size_t stride, T* m) {
#pragma GCC unroll 16
    for (std::size_t q = 0; q < 4; ++q) {
      T rows[kLanes];
#pragma GCC unroll 16
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        rows[lane] = _mm_loadu_si128(reinterpret_cast<const T*>(block + lane * stride + 16 * q));
      }
      transpose_4x4_in_lanes<Sse41>(rows, m + 4 * q);
    }
  }
};

}  // namespace

void hash_many_sse41(const HashManyJob& job) { hash_many_lanes<Sse41>(job, hash_many_portable); }

}  // namespace lumbrake::crypto::blake3_internal

#endif
