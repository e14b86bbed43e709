// BLAKE3 "hash many" with AVX-512F: sixteen inputs at once. Compiled with -mavx512f; called
// only on CPUs (and kernels) that have it.
#if defined(__x86_64__)

// g++ 12's AVX-512 intrinsics start from an undefined vector internally and so warn falsely
// (-Wmaybe-uninitialized) wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "crypto/blake3_x86_lanes.h"

namespace lumbrake::crypto::blake3_internal {
namespace {

struct Avx512 {
  using T = __m512i;
  static constexpr std::size_t kLanes = 16;

  static T splat(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static T load_aligned(const std::uint32_t* p) { return _mm512_load_si512(p); }
  static void store_aligned(std::uint32_t* p, T x) { _mm512_store_si512(p, x); }
  static T add(T a, T b) { return _mm512_add_epi32(a, b); }
  static T bit_xor(T a, T b) { return _mm512_xor_si512(a, b); }
  static T rotr16(T x) { return _mm512_ror_epi32(x, 16); }
  static T rotr12(T x) { return _mm512_ror_epi32(x, 12); }
  static T rotr8(T x) { return _mm512_ror_epi32(x, 8); }
  static T rotr7(T x) { return _mm512_ror_epi32(x, 7); }
  static T unpack_lo32(T a, T b) { return _mm512_unpacklo_epi32(a, b); }
  static T unpack_hi32(T a, T b) { return _mm512_unpackhi_epi32(a, b); }
  static T unpack_lo64(T a, T b) { return _mm512_unpacklo_epi64(a, b); }
  static T unpack_hi64(T a, T b) { return _mm512_unpackhi_epi64(a, b); }

  template <int kImm>
  static T shuffle_lanes(T a, T b) {
    return _mm512_shuffle_i32x4(a, b, kImm);
  }

  // A 16x16 word transpose, finished by transposing the 4x4 matrix of 128-bit lanes.
  static void load_message(const std::uint8_t* block, std::size_t stride, T* m) {
    T rows[kLanes];
#pragma GCC unroll 16
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      rows[lane] = _mm512_loadu_si512(block + lane * stride);
    }
    T x[kLanes];
    transpose_4x4_in_lanes<Avx512>(rows, x);
#pragma GCC unroll 16
    for (std::size_t k = 0; k < 4; ++k) {
      // x[4g + k] holds, in lane q, word 4q + k of rows 4g .. 4g+3.
      const T p0 = shuffle_lanes<0x44>(x[k], x[4 + k]);       // g0.q0 g0.q1 g1.q0 g1.q1
      const T p1 = shuffle_lanes<0xEE>(x[k], x[4 + k]);       // g0.q2 g0.q3 g1.q2 g1.q3
      const T p2 = shuffle_lanes<0x44>(x[8 + k], x[12 + k]);  // g2.q0 g2.q1 g3.q0 g3.q1
      const T p3 = shuffle_lanes<0xEE>(x[8 + k], x[12 + k]);  // g2.q2 g2.q3 g3.q2 g3.q3
      m[k] = shuffle_lanes<0x88>(p0, p2);
      m[4 + k] = shuffle_lanes<0xDD>(p0, p2);
      m[8 + k] = shuffle_lanes<0x88>(p1, p3);
      m[12 + k] = shuffle_lanes<0xDD>(p1, p3);
    }
  }
};

}  // namespace

void hash_many_avx512(const HashManyJob& job) { hash_many_lanes<Avx512>(job, hash_many_avx2); }

}  // namespace lumbrake::crypto::blake3_internal

#endif
