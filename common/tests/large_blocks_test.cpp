// Large blocks kept for reuse: kept only while someone keeps them, at most two (the largest),
// taken back by the smallest that fits and cut to what the use needs, or else the largest
// grown, with the bytes in use carried over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/large_blocks.h"

namespace lumbrake {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kSlack = 64 * 1024;  // what the allocator may add to a block

// A block of `size` bytes from the allocator, as a frame or a vector would have it, its first
// byte `mark`: a block is known by its mark wherever a cut or a growth moved it.
void* new_block(std::size_t size, unsigned char mark = 0) {
  void* data = std::malloc(size);
  EXPECT_NE(data, nullptr);
  if (data != nullptr) *static_cast<unsigned char*>(data) = mark;
  return data;
}

unsigned char mark_of(const LargeBlock& block) {
  return *static_cast<const unsigned char*>(block.data);
}

TEST(LargeBlocks, AreKeptOnlyWhileSomeoneKeepsThemAndFreedWhenTheLastOneEnds) {
  give_block(new_block(4 * kMiB));
  EXPECT_EQ(kept_block_count(), 0U);

  std::optional<KeepLargeBlocks> outer(std::in_place);
  {
    const KeepLargeBlocks inner;
    give_block(new_block(4 * kMiB));
  }
  EXPECT_EQ(kept_block_count(), 1U) << "an inner keeper's end freed what the outer one keeps";
  give_block(new_block(kMiB / 2));  // small blocks are not kept
  EXPECT_EQ(kept_block_count(), 1U);
  outer.reset();
  EXPECT_EQ(kept_block_count(), 0U);
}

TEST(LargeBlocks, KeepTheTwoLargestAndGiveTheSmallestThatFitsCutToTheUse) {
  const KeepLargeBlocks keep;
  give_block(new_block(8 * kMiB, 8));
  give_block(new_block(2 * kMiB, 2));
  give_block(new_block(16 * kMiB, 16));
  ASSERT_EQ(kept_block_count(), kMaxKeptBlocks);

  // 3 MiB: the 8 MiB block, not the 16 MiB one; cut to at most 5 MiB.
  const LargeBlock first = resize_block(nullptr, 0, 3 * kMiB, 5 * kMiB);
  ASSERT_NE(first.data, nullptr);
  EXPECT_EQ(mark_of(first), 8);
  EXPECT_GE(first.capacity, 5 * kMiB);
  EXPECT_LE(first.capacity, 5 * kMiB + kSlack);
  // Another 3 MiB: the 16 MiB block, the only one left (the 2 MiB one was freed), cut to 3 MiB.
  const LargeBlock second = resize_block(nullptr, 0, 3 * kMiB, 3 * kMiB);
  ASSERT_NE(second.data, nullptr);
  EXPECT_EQ(mark_of(second), 16);
  EXPECT_LE(second.capacity, 3 * kMiB + kSlack);
  EXPECT_EQ(kept_block_count(), 0U);
  give_block(first.data);
  give_block(second.data);
}

TEST(LargeBlocks, GrowTheLargestWhenNoneFitsCarryingTheBytesInUse) {
  const KeepLargeBlocks keep;
  void* kept = new_block(4 * kMiB);
  give_block(kept);

  // A frame of 1 MiB, 1000 bytes of it received, that needs 8 MiB: the kept 4 MiB block is
  // larger than its own, so it continues there, grown.
  auto* own = static_cast<unsigned char*>(new_block(kMiB));
  for (std::size_t i = 0; i < 1000; ++i) own[i] = static_cast<unsigned char>(i * 7);
  const LargeBlock grown = resize_block(own, 1000, 8 * kMiB, 64 * kMiB);
  ASSERT_NE(grown.data, nullptr);
  EXPECT_GE(grown.capacity, 8 * kMiB);
  const auto* bytes = static_cast<const unsigned char*>(grown.data);
  for (std::size_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 7)) << "byte " << i;
  }
  // Its own block went back in place of the kept one.
  EXPECT_EQ(kept_block_count(), 1U);

  // A block larger than every kept one grows itself.
  const LargeBlock again = resize_block(grown.data, 1000, 16 * kMiB, 16 * kMiB);
  ASSERT_NE(again.data, nullptr);
  const auto* moved = static_cast<const unsigned char*>(again.data);
  EXPECT_EQ(moved[1], 7);
  EXPECT_EQ(moved[999], static_cast<unsigned char>(999 * 7));
  EXPECT_EQ(kept_block_count(), 1U);
  give_block(again.data);
}

TEST(LargeBlocks, BackAVectorThatIsNotZeroedBeforeItIsFilled) {
  const KeepLargeBlocks keep;
  {
    KeptBytes first(4 * kMiB);
    std::memset(first.data(), 0xAB, first.size());
  }
  ASSERT_EQ(kept_block_count(), 1U);
  KeptBytes second;
  second.resize(3 * kMiB);
  // The same memory, as the first vector left it: a buffer that is read into next is not
  // cleared first.
  EXPECT_EQ(second[0], 0xAB);
  EXPECT_EQ(second[3 * kMiB - 1], 0xAB);
  EXPECT_EQ(kept_block_count(), 0U);
}

}  // namespace
}  // namespace lumbrake
