#include "vcdiff/encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support/temp_dir.h"
#include "vcdiff/decoder.h"
#include "vcdiff/format.h"
#include "vcdiff/io.h"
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

// A delta may begin with the target's size in its application header: the decoder hands it on
// (our own parser reads it back), xdelta3 decodes the delta all the same, and a header that is
// not such a size is no size.
TEST(EncoderTest, TheTargetSizeGoesAheadInTheApplicationHeader) {
  const Bytes source = text_bytes(50'000, 41);
  const Bytes target = edited(source, 700, 42);
  test_support::TempDir dir;
  for (const Secondary secondary : {Secondary::None, Secondary::Lzma}) {
    SCOPED_TRACE(static_cast<int>(secondary));
    const auto delta = encode(source, target, {.secondary = secondary, .announce_target_size = true});
    ASSERT_TRUE(delta);
    MemoryReader reader(source);
    Bytes decoded;
    VectorWriter writer(decoded);
    Decoder decoder(reader, writer);
    // The header and its application header, before any window.
    ASSERT_TRUE(decoder.add(std::span(*delta).first(40)));
    EXPECT_EQ(target_size_in(decoder.application_header()), target.size());
    ASSERT_TRUE(decoder.add(std::span(*delta).subspan(40)));
    ASSERT_TRUE(decoder.finish());
    EXPECT_EQ(decoded, target);
    if (secondary == Secondary::None) {
      EXPECT_EQ(testing::xdelta3_decode(dir, source, *delta), target);
    }
  }
  const auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  EXPECT_EQ(target_size_in(text("target-size=0")), 0u);
  EXPECT_EQ(target_size_in(text("target-size=18446744073709551615")), ~std::uint64_t{0});
  for (const std::string_view bad : {"", "target-size=", "target-size=12x", "target-size=-1",
                                     "target-size=18446744073709551616", "size=12",
                                     "b.bin//a.bin/"}) {
    EXPECT_EQ(target_size_in(text(bad)), std::nullopt) << bad;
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

// ---------------------------------------------------------------------------------------------
// Sources larger than the source window.

// A window's source segment: where it begins in the source and how long it is.
struct Segment {
  std::uint64_t position = 0;
  std::uint64_t length = 0;
};

// The source segment of every window of `delta` (length 0 for a window without one), read from
// the windows' headers as this encoder writes them (no application header, no code table).
std::vector<Segment> segments_of(std::span<const std::uint8_t> delta) {
  std::vector<Segment> segments;
  Reader in(delta);
  if (!in.take(4)) ADD_FAILURE() << "no magic";
  const auto indicator = in.byte();
  if (!indicator || ((*indicator & kHeaderDecompress) != 0 && !in.byte())) {
    ADD_FAILURE() << "truncated header";
    return segments;
  }
  while (!in.empty()) {
    const auto window = in.byte();
    Segment segment;
    if (window && (*window & kWindowSource) != 0) {
      const auto length = in.varint();
      const auto position = in.varint();
      if (!length || !position) break;
      segment = {*position, *length};
    }
    const auto delta_length = in.varint();
    if (!window || !delta_length || !in.take(*delta_length)) {
      ADD_FAILURE() << "truncated window " << segments.size();
      break;
    }
    segments.push_back(segment);
  }
  return segments;
}

// A target made of the source's bytes and new ones, and how many bytes are new.
struct Edited {
  Bytes content;
  std::size_t new_bytes = 0;
};

// Builds an edited copy of `source` from its pieces and new random bytes.
class EditBuilder {
 public:
  EditBuilder(const Bytes& source, std::uint32_t seed) : source_(source), rng_(seed) {}
  EditBuilder& copy(std::size_t from, std::size_t n) {
    append(out_.content, source_, from, n);
    return *this;
  }
  std::size_t size() const { return out_.content.size(); }
  EditBuilder& fresh(std::size_t n) {
    append(out_.content, random_bytes(n, static_cast<std::uint32_t>(rng_())));
    out_.new_bytes += n;
    return *this;
  }
  Edited done() { return std::move(out_); }

 private:
  const Bytes& source_;
  std::mt19937 rng_;
  Edited out_;
};

// `source` with `count` stretches of new bytes of 1 to `longest` bytes each, placed at random;
// each replaces as many source bytes (`overwrite`) or goes in between them.
Edited with_new_bytes(const Bytes& source, int count, std::size_t longest, bool overwrite,
                      std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::size_t> at(static_cast<std::size_t>(count));
  for (auto& position : at) position = rng() % source.size();
  std::sort(at.begin(), at.end());
  EditBuilder edit(source, seed);
  std::size_t from = 0;
  for (const std::size_t position : at) {
    if (position < from) continue;
    const std::size_t n = 1 + rng() % longest;
    edit.copy(from, position - from).fresh(n);
    from = overwrite ? std::min(source.size(), position + n) : position;
  }
  return edit.copy(from, source.size() - from).done();
}

// `source` with `count` stretches of 1 to `longest` bytes left out.
Edited with_deletions(const Bytes& source, int count, std::size_t longest, std::uint32_t seed) {
  std::mt19937 rng(seed);
  EditBuilder edit(source, seed);
  const std::size_t stride = source.size() / static_cast<std::size_t>(count);
  std::size_t from = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t cut = static_cast<std::size_t>(i) * stride + rng() % (stride / 2);
    edit.copy(from, cut - from);
    from = cut + 1 + rng() % longest;
  }
  return edit.copy(from, source.size() - from).done();
}

// Options that move a window of 256 KiB through sources of a few MiB.
constexpr EncodeOptions kSmallWindows{.secondary = Secondary::None,
                                      .window_size = 64 << 10,
                                      .source_window = 256 << 10,
                                      .source_piece = 32 << 10};

struct MovingCase {
  std::string name;
  Bytes source;
  Edited target;
};

std::vector<MovingCase> moving_cases() {
  const Bytes random = random_bytes(3 << 20, 51);
  const Bytes text = text_bytes(2 << 20, 52);
  const std::size_t size = random.size();
  std::vector<MovingCase> cases;
  const auto add = [&](std::string name, const Bytes& source, Edited target) {
    cases.push_back({std::move(name), source, std::move(target)});
  };
  add("unchanged", random, EditBuilder(random, 1).copy(0, size).done());
  add("rewritten blocks", random, with_new_bytes(random, 20, 4096, true, 2));
  add("insertions", random, with_new_bytes(random, 40, 300, false, 3));
  add("deletions", random, with_deletions(random, 40, 4000, 4));
  add("appended", random, EditBuilder(random, 5).copy(0, size).fresh(200 << 10).done());
  add("prepended", random, EditBuilder(random, 6).fresh(100 << 10).copy(0, size).done());
  add("cut short", random, EditBuilder(random, 7).copy(0, size / 3).done());
  // 24 KiB moved 40 KiB on and 24 KiB moved 40 KiB back: within a quarter of a source window
  // (less a piece) of where they were.
  add("blocks moved near", random,
      EditBuilder(random, 8)
          .copy(0, 1 << 20)
          .copy((1 << 20) + (24 << 10), 40 << 10)
          .copy(1 << 20, 24 << 10)
          .copy((1 << 20) + (64 << 10), 1 << 20)
          .copy((2 << 20) + (104 << 10), 24 << 10)
          .copy((2 << 20) + (64 << 10), 40 << 10)
          .copy((2 << 20) + (128 << 10), size - (2 << 20) - (128 << 10))
          .done());
  // Edits larger than the source window, after which the target goes on far from where the
  // window was: the anchors find it again.
  add("blocks swapped far", random,
      EditBuilder(random, 9)
          .copy(size - (64 << 10), 64 << 10)
          .copy(64 << 10, size - (128 << 10))
          .copy(0, 64 << 10)
          .done());
  add("large insertion", random,
      EditBuilder(random, 11)
          .copy(0, 1 << 20)
          .fresh(600 << 10)
          .copy(1 << 20, size - (1 << 20))
          .done());
  add("large deletion", random,
      EditBuilder(random, 12)
          .copy(0, 1 << 20)
          .copy((1 << 20) + (600 << 10), size - (1 << 20) - (600 << 10))
          .done());
  add("large prepended", random, EditBuilder(random, 13).fresh(600 << 10).copy(0, size).done());
  add("large rewrite", random,
      EditBuilder(random, 14)
          .copy(0, 1 << 20)
          .fresh(600 << 10)
          .copy((1 << 20) + (600 << 10), size - (1 << 20) - (600 << 10))
          .done());
  add("text with insertions", text, with_new_bytes(text, 40, 300, false, 10));
  return cases;
}

TEST(EncoderMovingWindowTest, DeltasDecodeToTheTargetAndHoldLittleMoreThanTheNewBytes) {
  test_support::TempDir dir;
  for (const MovingCase& c : moving_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes& target = c.target.content;
    const auto delta = encode(c.source, target, kSmallWindows);
    ASSERT_TRUE(delta) << delta.error().to_string();
    const auto decoded = decode(c.source, *delta);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_TRUE(*decoded == target);
    EXPECT_TRUE(testing::xdelta3_decode(dir, c.source, *delta) == target);
    // Every window's framing and a few instructions per edit beside the new bytes.
    EXPECT_LT(delta->size(), c.target.new_bytes + target.size() / 200 + 1000);

    const std::vector<Segment> segments = segments_of(*delta);
    ASSERT_EQ(segments.size(), std::max<std::size_t>(1, (target.size() + (64 << 10) - 1) >> 16));
    for (const Segment& segment : segments) {
      EXPECT_LE(segment.length, kSmallWindows.source_window);
      EXPECT_LE(segment.position + segment.length, c.source.size());
    }
  }
}

// Bytes in memory that a coder must read like a file's: a copy at a time, as its pieces.
class CopyingReader final : public ByteReader {
 public:
  explicit CopyingReader(std::span<const std::uint8_t> bytes) : memory_(bytes) {}
  std::uint64_t size() const override { return memory_.size(); }
  Status read_at(std::uint64_t position, std::span<std::uint8_t> out) override {
    return memory_.read_at(position, out);
  }

 private:
  MemoryReader memory_;
};

// Targets made of random edits of random sources, through windows, pieces and target windows
// of odd sizes that no piece boundary, window end or block lines up with: every delta decodes
// to its target, and a source read a piece at a time gives the same delta as one in memory.
TEST(EncoderMovingWindowTest, RandomEditsRoundTripThroughOddSizes) {
  test_support::TempDir dir;
  std::mt19937 rng(111);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const std::size_t size = 5000 + rng() % 60000;
    const Bytes source = round % 2 == 0 ? random_bytes(size, static_cast<std::uint32_t>(rng()))
                                        : text_bytes(size, static_cast<std::uint32_t>(rng()));
    EditBuilder edit(source, static_cast<std::uint32_t>(rng()));
    while (edit.size() < size + size / 4) {
      const std::size_t n = 1 + rng() % 3000;
      const std::size_t from = rng() % source.size();
      if (rng() % 4 == 0) {
        edit.fresh(n % 200);
      } else {
        edit.copy(from, std::min(n, source.size() - from));
      }
    }
    const Bytes target = edit.done().content;
    const EncodeOptions options{.secondary = kSecondaries[round % 3],
                                .window_size = 1000 + rng() % 9000,
                                .source_window = 2000 + rng() % 6000,
                                .source_piece = 100 + rng() % 1900};
    const auto delta = encode(source, target, options);
    ASSERT_TRUE(delta) << delta.error().to_string();
    const auto decoded = decode(source, *delta);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    ASSERT_TRUE(*decoded == target);
    CopyingReader source_pieces(source);
    CopyingReader target_pieces(target);
    Bytes read;
    VectorWriter out(read);
    ASSERT_TRUE(encode(source_pieces, target_pieces, out, options));
    ASSERT_TRUE(read == *delta);
    if (options.secondary == Secondary::None && round % 10 == 0) {
      EXPECT_TRUE(testing::xdelta3_decode(dir, source, *delta) == target);
    }
  }
}

TEST(EncoderMovingWindowTest, TheSegmentFollowsTheTargetThroughTheSource) {
  const Bytes source = random_bytes(4 << 20, 61);
  const Edited target = with_new_bytes(source, 10, 200, false, 62);
  for (const Secondary secondary : kSecondaries) {
    EncodeOptions options = kSmallWindows;
    options.secondary = secondary;
    const auto delta = encode(source, target.content, options);
    ASSERT_TRUE(delta) << delta.error().to_string();
    EXPECT_TRUE(decode(source, *delta).value() == target.content);
    const std::vector<Segment> segments = segments_of(*delta);
    ASSERT_EQ(segments.size(), (target.content.size() + (64 << 10) - 1) >> 16);
    // Each window of the target has the part of the source it came from in its segment: a
    // target window at t is about source position t, and the segments are whole pieces.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::uint64_t t = i << 16;
      SCOPED_TRACE(i);
      EXPECT_EQ(segments[i].length, kSmallWindows.source_window);
      EXPECT_EQ(segments[i].position % kSmallWindows.source_piece, 0u);
      EXPECT_LE(segments[i].position, t);
      EXPECT_GE(segments[i].position + segments[i].length,
                std::min<std::uint64_t>(t + (64 << 10), source.size()));
    }
  }
}

TEST(EncoderMovingWindowTest, ASourceThatFitsTheWindowIsEveryWindowsSegmentWhole) {
  const Bytes source = random_bytes(256 << 10, 71);
  const Bytes target = edited(source, 5000, 72);
  const auto delta = encode(source, target, kSmallWindows);
  ASSERT_TRUE(delta);
  for (const Segment& segment : segments_of(*delta)) {
    EXPECT_EQ(segment.position, 0u);
    EXPECT_EQ(segment.length, source.size());
  }
  // A byte more and the window moves.
  Bytes longer = source;
  longer.push_back(1);
  const auto moving = encode(longer, target, kSmallWindows);
  ASSERT_TRUE(moving);
  EXPECT_LT(segments_of(*moving).front().length, longer.size());
}

// A file written for a test, open for reading.
class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path_(path) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
  }
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // A reader that takes the file to be `longer` bytes longer than it is.
  FileReader reader(std::uint64_t longer = 0) const {
    return {fd_, std::filesystem::file_size(path_) + longer, path_};
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

TEST(EncoderStreamingTest, FilesGiveTheSameDeltaAsMemory) {
  test_support::TempDir dir;
  struct Case {
    std::string name;
    Bytes source;
    Bytes target;
    EncodeOptions options;
  };
  const Bytes random = random_bytes(1 << 20, 81);
  const std::vector<Case> cases = {
      {"whole source", random, edited(random, 3000, 82), {}},
      {"moving window", random, edited(random, 3000, 83), kSmallWindows},
      {"empty target", random, {}, kSmallWindows},
      {"empty source", {}, random, kSmallWindows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(dir / "old", c.source);
    test_support::write_file(dir / "new", c.target);
    const OpenFile old_file(dir / "old");
    const OpenFile new_file(dir / "new");
    FileReader source = old_file.reader();
    FileReader target = new_file.reader();
    Bytes streamed;
    VectorWriter out(streamed);
    const Status encoded = encode(source, target, out, c.options);
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    EXPECT_TRUE(streamed == encode(c.source, c.target, c.options).value());
    EXPECT_TRUE(decode(c.source, streamed).value() == c.target);
  }
}

// A writer that takes `room` bytes and refuses the rest.
class FullWriter final : public ByteWriter {
 public:
  explicit FullWriter(std::size_t room) : room_(room) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > room_) return ErrorChain::message("no space left");
    room_ -= bytes.size();
    return {};
  }

 private:
  std::size_t room_;
};

TEST(EncoderStreamingTest, AFileShorterThanItWasAndAFailedWriteAreErrors) {
  test_support::TempDir dir;
  const Bytes content = random_bytes(1 << 20, 91);
  test_support::write_file(dir / "old", content);
  test_support::write_file(dir / "new", with_new_bytes(content, 10, 100, false, 92).content);
  const OpenFile old_file(dir / "old");
  const OpenFile new_file(dir / "new");
  for (const EncodeOptions& options : {EncodeOptions{}, kSmallWindows}) {
    // Files taken to be longer than they are: they ended while they were read.
    for (const bool source_short : {true, false}) {
      FileReader source = old_file.reader(source_short ? 100 : 0);
      FileReader target = new_file.reader(source_short ? 0 : 100);
      Bytes out;
      VectorWriter writer(out);
      const Status encoded = encode(source, target, writer, options);
      ASSERT_FALSE(encoded);
      const std::string name = (dir / (source_short ? "old" : "new")).string();
      EXPECT_NE(encoded.error().to_string().find(name + " ended at"), std::string::npos)
          << encoded.error().to_string();
    }
    FileReader source = old_file.reader();
    FileReader target = new_file.reader();
    FullWriter full(100);
    const Status written = encode(source, target, full, options);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), "no space left");
  }
}

// Writes `content` at `position` of the open file `fd`.
void write_at(int fd, std::uint64_t position, const Bytes& content) {
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), static_cast<off_t>(position)),
            static_cast<ssize_t>(content.size()));
}

TEST(EncoderStreamingTest, FilesPast4GiBGiveSegmentsPast4GiBThatXdelta3Decodes) {
  // Sparse files of a little more than 4 GiB: holes, which read as zeros, and random blocks.
  // The new one has a few bytes changed past 4 GiB and 7 bytes inserted there, which moves
  // the last block.
  test_support::TempDir dir;
  constexpr std::uint64_t k4GiB = std::uint64_t{4} << 30;
  constexpr std::uint64_t kSize = k4GiB + (96 << 20);
  const Bytes block = random_bytes(1 << 20, 101);
  Bytes changed = block;
  for (std::size_t i = 1000; i < 1010; ++i) changed[i] ^= 0x5A;
  const Bytes inserted = random_bytes(7, 102);
  {
    const int old_fd = ::open((dir / "old").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int new_fd = ::open((dir / "new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(old_fd, 0);
    ASSERT_GE(new_fd, 0);
    ASSERT_EQ(::ftruncate(old_fd, static_cast<off_t>(kSize)), 0);
    ASSERT_EQ(::ftruncate(new_fd, static_cast<off_t>(kSize + inserted.size())), 0);
    for (const std::uint64_t at : {std::uint64_t{1} << 30, k4GiB + (8 << 20), k4GiB + (40 << 20)}) {
      write_at(old_fd, at, block);
    }
    write_at(new_fd, std::uint64_t{1} << 30, block);
    write_at(new_fd, k4GiB + (8 << 20), changed);
    write_at(new_fd, k4GiB + (20 << 20), inserted);
    write_at(new_fd, k4GiB + (40 << 20) + inserted.size(), block);
    ::close(old_fd);
    ::close(new_fd);
  }

  const EncodeOptions options{
      .secondary = Secondary::None, .source_window = 64 << 20, .source_piece = 8 << 20};
  const OpenFile old_file(dir / "old");
  const OpenFile new_file(dir / "new");
  FileReader source = old_file.reader();
  FileReader target = new_file.reader();
  const int delta_fd = ::open((dir / "delta").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(delta_fd, 0);
  FileWriter out(delta_fd, dir / "delta");
  const Status encoded = encode(source, target, out, options);
  ::close(delta_fd);
  ASSERT_TRUE(encoded) << encoded.error().to_string();

  // The changed and the inserted bytes, and the framing of 261 windows.
  const Bytes delta = testing::read_bytes(dir / "delta");
  EXPECT_LT(delta.size(), 20'000u);
  const std::vector<Segment> segments = segments_of(delta);
  ASSERT_EQ(segments.size(), (kSize + inserted.size() + kMaxWindowSize - 1) / kMaxWindowSize);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i].length, options.source_window);
    // Each window's segment holds the source where the window came from.
    const std::uint64_t t = i * kMaxWindowSize;
    EXPECT_LE(segments[i].position, t);
    EXPECT_GE(segments[i].position + segments[i].length, std::min(t + kMaxWindowSize, kSize));
  }
  EXPECT_GT(segments.back().position, k4GiB + (16 << 20));
  EXPECT_EQ(segments.back().position + segments.back().length, kSize);

  const std::string command = std::string(testing::kXdelta3) + " -d -c -B " +
                              std::to_string(options.source_window) + " -s " +
                              (dir / "old").string() + " " + (dir / "delta").string() +
                              " | cmp - " + (dir / "new").string();
  EXPECT_EQ(testing::run_command(command), 0) << command;
}

TEST(EncoderTest, RefusesSourceWindowsAndPiecesOutOfRange) {
  const Bytes content = text_bytes(100, 42);
  struct Case {
    std::uint64_t window;
    std::uint64_t piece;
    std::string message;
  };
  const Case cases[] = {
      {0, 1, "VCDIFF: a source window of 0 bytes is out of range (1 to 1073741824)"},
      {kMaxSourceWindow + 1, 1,
       "VCDIFF: a source window of 1073741825 bytes is out of range (1 to 1073741824)"},
      {4096, 0, "VCDIFF: a source piece of 0 bytes is out of range (1 to the source window, 4096)"},
      {4096, 4097,
       "VCDIFF: a source piece of 4097 bytes is out of range (1 to the source window, 4096)"},
  };
  for (const Case& c : cases) {
    const auto delta =
        encode(content, content,
               {.secondary = Secondary::None, .source_window = c.window, .source_piece = c.piece});
    ASSERT_FALSE(delta);
    EXPECT_EQ(delta.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace lumbrake::vcdiff
