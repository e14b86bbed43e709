#include "vcdiff/adler32.h"

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lumbrake::vcdiff {

namespace {

constexpr std::uint32_t kModulus = 65521;

// a is 1 plus the sum of the bytes, b the sum of the successive values of a, both mod 65521.
struct Sums {
  std::uint64_t a;
  std::uint64_t b;
};

// Bytes taken between two reductions: 5552 is the most for which b cannot pass 32 bits, the
// bound zlib uses; the vector path keeps to it so that its 32-bit lanes cannot overflow.
constexpr std::size_t kChunk = 5552;

void add_scalar(Sums& s, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const std::size_t chunk = std::min(n, kChunk);
    for (std::size_t i = 0; i < chunk; ++i) {
      s.a += p[i];
      s.b += s.a;
    }
    s.a %= kModulus;
    s.b %= kModulus;
    p += chunk;
    n -= chunk;
  }
}

#if defined(__x86_64__)

// Blocks of 32 bytes between two reductions (5536 bytes).
constexpr std::size_t kBlocksPerChunk = kChunk / 32;

__attribute__((target("avx2"))) std::uint64_t sum_lanes64(__m256i v) {
  const __m128i x = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(x)) +
         static_cast<std::uint64_t>(_mm_extract_epi64(x, 1));
}

__attribute__((target("avx2"))) std::uint64_t sum_lanes32(__m256i v) {
  const __m256i low = _mm256_and_si256(v, _mm256_set1_epi64x(0xFFFFFFFF));
  const __m256i high = _mm256_srli_epi64(v, 32);
  return sum_lanes64(_mm256_add_epi64(low, high));
}

// Over a block of 32 bytes x0..x31, a grows by their sum and b by 32 times the old a plus
// 32*x0 + 31*x1 + ... + 1*x31. The block sums of the bytes come from SAD against zero, the
// weighted sums from multiply-add against the weights 32..1.
__attribute__((target("avx2"))) void add_avx2(Sums& s, const std::uint8_t* p, std::size_t blocks) {
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (blocks > 0) {
    const std::size_t n = std::min(blocks, kBlocksPerChunk);
    __m256i byte_sums = zero;     // 4 lanes of 64 bits: the bytes so far in this chunk
    __m256i earlier_sums = zero;  // 4 lanes: byte_sums added up before each block
    __m256i weighted = zero;      // 8 lanes of 32 bits: the weighted sums
    for (std::size_t i = 0; i < n; ++i) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
      earlier_sums = _mm256_add_epi64(earlier_sums, byte_sums);
      byte_sums = _mm256_add_epi64(byte_sums, _mm256_sad_epu8(v, zero));
      weighted =
          _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    s.b += 32 * n * s.a + 32 * sum_lanes64(earlier_sums) + sum_lanes32(weighted);
    s.a += sum_lanes64(byte_sums);
    s.a %= kModulus;
    s.b %= kModulus;
    p += 32 * n;
    blocks -= n;
  }
}

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

#endif

}  // namespace

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
  Sums s{1, 0};
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
#if defined(__x86_64__)
  if (has_avx2() && n >= 32) {
    add_avx2(s, p, n / 32);
    p += n / 32 * 32;
    n %= 32;
  }
#endif
  add_scalar(s, p, n);
  return static_cast<std::uint32_t>(s.b << 16 | s.a);
}

}  // namespace lumbrake::vcdiff
