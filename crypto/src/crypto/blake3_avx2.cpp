// BLAKE3 "hash many" with AVX2: eight inputs at once. Compiled with -mavx2; called only on CPUs
// that have it.
#if defined(__x86_64__)

#include <immintrin.h>

#include "crypto/blake3_x86_lanes.h"

namespace lumbrake::crypto::blake3_internal {
namespace {

struct Avx2 {
  using T = __m256i;
  static constexpr std::size_t kLanes = 8;

  static T splat(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static T load_aligned(const std::uint32_t* p) {
    return _mm256_load_si256(reinterpret_cast<const T*>(p));
  }
  static void store_aligned(std::uint32_t* p, T x) {
    _mm256_store_si256(reinterpret_cast<T*>(p), x);
  }
  static T add(T a, T b) { return _mm256_add_epi32(a, b); }
  static T bit_xor(T a, T b) { return _mm256_xor_si256(a, b); }
  // Byte shuffles within each 32-bit word, the same in both 128-bit lanes.
  static T rotr16(T x) {
    return _mm256_shuffle_epi8(x, _mm256_broadcastsi128_si256(_mm_setr_epi8(
                                      2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13)));
  }
  static T rotr12(T x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
  }
  static T rotr8(T x) {
    return _mm256_shuffle_epi8(x, _mm256_broadcastsi128_si256(_mm_setr_epi8(
                                      1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12)));
  }
  static T rotr7(T x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }
  static T unpack_lo32(T a, T b) { return _mm256_unpacklo_epi32(a, b); }
  static T unpack_hi32(T a, T b) { return _mm256_unpackhi_epi32(a, b); }
  static T unpack_lo64(T a, T b) { return _mm256_unpacklo_epi64(a, b); }
  static T unpack_hi64(T a, T b) { return _mm256_unpackhi_epi64(a, b); }

  // Each 32-byte half of the block: an 8x8 word transpose, finished by pairing 128-bit lanes.
  static void load_message(const std::uint8_t* block, std::size_t stride, T* m) {
#pragma GCC unroll 16
    for (std::size_t half = 0; half < 2; ++half) {
      T rows[kLanes];
#pragma GCC unroll 16
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        rows[lane] =
            _mm256_loadu_si256(reinterpret_cast<const T*>(block + lane * stride + 32 * half));
      }
      T x[kLanes];
      transpose_4x4_in_lanes<Avx2>(rows, x);
#pragma GCC unroll 16
      for (std::size_t k = 0; k < 4; ++k) {
        m[8 * half + k] = _mm256_permute2x128_si256(x[k], x[4 + k], 0x20);
        m[8 * half + 4 + k] = _mm256_permute2x128_si256(x[k], x[4 + k], 0x31);
      }
    }
  }
};

}  // namespace

void hash_many_avx2(const HashManyJob& job) { hash_many_lanes<Avx2>(job, hash_many_sse41); }

}  // namespace lumbrake::crypto::blake3_internal

#endif
