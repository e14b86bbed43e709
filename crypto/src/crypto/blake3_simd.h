// Internals of Blake3Hasher shared between the portable code and the x86 SIMD variants: the
// constants of the algorithm and the bulk "hash many whole chunks" entry points.
//
// Thread safety: constants and pure functions only.
//
// The SIMD translation units are compiled for instruction sets the running CPU may lack, so they
// use only raw pointers and intrinsics (no inline library templates whose out-of-line copies the
// linker could share with the portable code); blake3.cpp picks one at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumbrake::crypto::blake3_internal {

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr std::uint32_t kChunkStart = 1U << 0;
inline constexpr std::uint32_t kChunkEnd = 1U << 1;
inline constexpr std::uint32_t kParent = 1U << 2;
inline constexpr std::uint32_t kRoot = 1U << 3;
inline constexpr std::uint32_t kKeyedHash = 1U << 4;
inline constexpr std::uint32_t kDeriveKeyContext = 1U << 5;
inline constexpr std::uint32_t kDeriveKeyMaterial = 1U << 6;

inline constexpr int kRounds = 7;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kBlocksPerChunk = 16;
inline constexpr std::size_t kChunkLen = kBlockLen * kBlocksPerChunk;

// kSchedule[r][i]: index of the message word used as word i in round r, i.e. the message
// permutation (2,6,3,10,7,0,4,13,1,11,12,5,9,14,15,8) applied r times.
struct Schedule {
  std::uint8_t word[kRounds][16];
};
constexpr Schedule make_schedule() {
  constexpr std::uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule s{};
  for (std::uint8_t i = 0; i < 16; ++i) s.word[0][i] = i;
  for (int r = 1; r < kRounds; ++r) {
    for (int i = 0; i < 16; ++i) s.word[r][i] = s.word[r - 1][kPermutation[i]];
  }
  return s;
}
inline constexpr Schedule kSchedule = make_schedule();

// One call of a "hash many" function: `count` inputs of `blocks` 64-byte blocks each, laid out
// back to back at `input`, each compressed from the key words into one chaining value. Whole
// chunks are 16 blocks with kChunkStart/kChunkEnd on the first/last block and consecutive
// counters; parent nodes are one block (two child chaining values) with counter 0.
struct HashManyJob {
  const std::uint8_t* input;
  std::size_t count;
  std::size_t blocks;
  const std::uint32_t* key;   // 8 words
  std::uint64_t counter;      // counter of input 0
  bool increment_counter;     // input i uses counter + i, else all use counter
  std::uint32_t flags;        // on every block
  std::uint32_t flags_first;  // added on the first block of each input
  std::uint32_t flags_last;   // added on the last block of each input
  std::uint8_t* out;          // count chaining values of 32 bytes, little-endian words
};

using HashManyFn = void (*)(const HashManyJob& job);

void hash_many_portable(const HashManyJob& job);
#if defined(__x86_64__)
// Each handles as many groups of its lane count as fit and passes the rest to a narrower one;
// call only when the CPU has the instruction set.
void hash_many_sse41(const HashManyJob& job);
void hash_many_avx2(const HashManyJob& job);
void hash_many_avx512(const HashManyJob& job);
#endif

// The variants this CPU can run, portable first; the last is the one Blake3Hasher uses.
struct HashManyVariant {
  const char* name;
  HashManyFn fn;
};
struct HashManyVariants {
  HashManyVariant variant[4];
  std::size_t count;
};
HashManyVariants supported_hash_many_variants();

}  // namespace lumbrake::crypto::blake3_internal
