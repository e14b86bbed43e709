#include "vcdiff/encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "vcdiff/decoder.h"
#include "vcdiff_test_util.h"

namespace lumbrake::vcdiff {
namespace {

using testing::append;
using testing::Bytes;
using testing::edited;
using testing::random_bytes;
using testing::text_bytes;

struct Pair {
  std::string name;
  Bytes old_content;
  Bytes new_content;
  std::size_t window_size = kMaxWindowSize;
};

// `block` moved from the end of `content` to its start.
Bytes moved_to_front(const Bytes& content, std::size_t block) {
  Bytes out;
  append(out, content, content.size() - block);
  append(out, content, 0, content.size() - block);
  return out;
}

// `size` bytes of 16 values, which compress to about half but hardly repeat, with 20 bytes of
// `source` every 500 bytes: windows with large compressed data, instruction and address
// sections, which the coders handle on two threads.
Bytes mixed_with(const Bytes& source, std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    for (int i = 0; i < 500; ++i) out.push_back(static_cast<std::uint8_t>(rng() % 16 * 17));
    append(out, source, rng() % (source.size() - 20), 20);
  }
  out.resize(size);
  return out;
}

std::vector<Pair> pairs() {
  const Bytes text = text_bytes(6000, 11);
  const Bytes random = random_bytes(128 * 1024, 12);
  Bytes with_runs = text;
  with_runs.insert(with_runs.begin() + 3000, 5000, 0);
  with_runs.insert(with_runs.begin() + 100, 40, 'x');
  return {
      {"small edits", text, edited(text, 97, 13)},
      {"both empty", {}, {}},
      {"empty old", {}, text},
      {"empty new", text, {}},
      {"runs", text, with_runs},
      {"several windows", random, edited(random, 1000, 14), 16384},
      {"one-byte windows", text_bytes(64, 15), text_bytes(70, 16), 1},
      {"moved block", random, moved_to_front(random, 32 * 1024)},
      {"unrelated", random_bytes(20000, 17), text},
      {"large windows", random, mixed_with(random, 3 << 20, 18), 1 << 20},
  };
}

constexpr Secondary kSecondaries[] = {Secondary::Lzma, Secondary::Zlib, Secondary::None};

TEST(EncoderTest, DeltasOfEverySecondaryRoundTrip) {
  for (const Pair& pair : pairs()) {
    for (const Secondary secondary : kSecondaries) {
      SCOPED_TRACE(pair.name + " with secondary " + std::to_string(static_cast<int>(secondary)));
      const auto delta = encode(pair.old_content, pair.new_content, {secondary, pair.window_size});
      ASSERT_TRUE(delta) << delta.error().to_string();
      const auto decoded = decode(pair.old_content, *delta);
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      EXPECT_EQ(*decoded, pair.new_content);
    }
  }
}

TEST(EncoderTest, Xdelta3DecodesUncompressedDeltas) {
  test_support::TempDir dir;
  for (const Pair& pair : pairs()) {
    SCOPED_TRACE(pair.name);
    const auto delta =
        encode(pair.old_content, pair.new_content, {Secondary::None, pair.window_size});
    ASSERT_TRUE(delta) << delta.error().to_string();
    EXPECT_EQ(testing::xdelta3_decode(dir, pair.old_content, *delta), pair.new_content);
  }
}

TEST(EncoderTest, FindsABlockMovedFromTheEndToTheStart) {
  const Bytes old_content = random_bytes(1 << 20, 21);
  const Bytes new_content = moved_to_front(old_content, 100 * 1000);
  for (const Secondary secondary : kSecondaries) {
    const auto delta = encode(old_content, new_content, {secondary});
    ASSERT_TRUE(delta);
    // Two copies and the window's framing.
    EXPECT_LT(delta->size(), 100u);
    EXPECT_EQ(decode(old_content, *delta).value(), new_content);
  }
}

TEST(EncoderTest, SecondaryCompressionShrinksTheLiterals) {
  const Bytes old_content = random_bytes(4096, 31);
  const Bytes new_content = text_bytes(200 * 1000, 32);
  const auto plain = encode(old_content, new_content, {Secondary::None});
  ASSERT_TRUE(plain);
  for (const Secondary secondary : {Secondary::Lzma, Secondary::Zlib}) {
    const auto squeezed = encode(old_content, new_content, {secondary});
    ASSERT_TRUE(squeezed);
    // The header names the compressor (VCD_DECOMPRESS and the id).
    EXPECT_EQ((*squeezed)[4], kHeaderDecompress);
    EXPECT_EQ((*squeezed)[5], compressor_id(secondary));
    EXPECT_LT(squeezed->size() * 5, plain->size() * 4);
  }
}

TEST(EncoderTest, WithLzmaLeavesShortRepeatsToItAndCopiesLongOnes) {
  test_support::TempDir dir;
  // Text whose repeats are all a few words long: as literals LZMA codes them in far fewer bytes
  // than COPY instructions with their addresses, which is what xdelta3 writes.
  const Bytes source = random_bytes(1000, 81);
  const Bytes text = text_bytes(300 * 1000, 82);
  const auto text_delta = encode(source, text, {Secondary::Lzma});
  ASSERT_TRUE(text_delta);
  EXPECT_EQ(decode(source, *text_delta).value(), text);
  const Bytes reference = testing::xdelta3_encode(dir, source, text, "-9 -S lzma");
  EXPECT_LT(text_delta->size() * 4, reference.size() * 3);

  // A random block that comes twice in the new content and nowhere in the old: the second time
  // is one COPY, so the delta holds the block once.
  const Bytes block = random_bytes(100 * 1000, 83);
  Bytes twice = random_bytes(5000, 84);
  append(twice, block);
  append(twice, random_bytes(3000, 85));
  append(twice, block);
  const auto twice_delta = encode(source, twice, {Secondary::Lzma});
  ASSERT_TRUE(twice_delta);
  EXPECT_EQ(decode(source, *twice_delta).value(), twice);
  EXPECT_LT(twice_delta->size(), block.size() + 9000);
}

TEST(EncoderTest, RefusesWindowSizesOutOfRange) {
  const Bytes content = text_bytes(100, 41);
  for (const std::size_t size : {std::size_t{0}, kMaxWindowSize + 1}) {
    const auto delta = encode(content, content, {Secondary::None, size});
    ASSERT_FALSE(delta);
    EXPECT_EQ(delta.error().to_string(), "VCDIFF: a window size of " + std::to_string(size) +
                                             " bytes is out of range (1 to 16777216)");
  }
}

}  // namespace
}  // namespace lumbrake::vcdiff
