/*
 * Checks the compressed form of delta sections against independent tools in both directions:
 * sections made here are unpacked by xz or Python, and streams made by those tools are inflated
 * here. A section is a varint with the uncompressed length followed by the compressed stream, so
 * the helpers strip or add that prefix, because the outside tools know only the bare stream.
 * Payloads pass through files in a temporary directory and a shell command. Further tests cover
 * streams that continue from one section to the next, input that does not shrink and an
 * unsupported compressor id.
 */
#include "vcdiff/secondary.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/temp_dir.h"
#include "vcdiff/format.h"
#include "vcdiff_test_util.h"

namespace lumbrake::vcdiff {
namespace {

using testing::Bytes;
using testing::random_bytes;
using testing::read_bytes;
using testing::run_command;
using testing::text_bytes;

// A compressed section split into its announced length and its stream.
std::pair<std::uint64_t, Bytes> split(const Bytes& section) {
  Reader reader(section);
  // Reading the varint advances the reader, so its position afterwards is the offset where the
  // stream begins.
  const std::uint64_t length = reader.varint().value();
  return {length,
          Bytes(section.begin() + static_cast<std::ptrdiff_t>(reader.position()), section.end())};
}

Bytes with_length(std::size_t length, const Bytes& stream) {
  Bytes out;
  put_varint(out, length);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

// What `command < input > output` writes, with `input` holding `bytes`.
Bytes filter(const test_support::TempDir& dir, const std::string& command, const Bytes& bytes) {
  // Each call overwrites the same two files, so a directory serves one filter at a time. A failing
  // command is recorded without ending the test, and whatever output it left is still returned.
  test_support::write_file(dir / "input", bytes);
  EXPECT_EQ(
      run_command(command + " < " + (dir / "input").string() + " > " + (dir / "output").string()),
      0)
      << command;
  return read_bytes(dir / "output");
}

constexpr const char* kPythonInflate =
    "python3 -c 'import sys, zlib; "
    "sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))'";
// A decompressor object returns what it has decoded so far, whereas lzma.decompress would raise an
// error on a stream without its end marker.
constexpr const char* kPythonXzOpenStream =
    "python3 -c 'import sys, lzma; "
    "sys.stdout.buffer.write(lzma.LZMADecompressor().decompress(sys.stdin.buffer.read()))'";
constexpr const char* kPythonDeflate =
    "python3 -c 'import sys, zlib; "
    "sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'";

TEST(SecondaryTest, WritesStreamsThatTheReferenceToolsRead) {
  test_support::TempDir dir;
  const Bytes text = text_bytes(50000, 61);
  struct Case {
    Secondary secondary;
    const char* decompressor;
  };
  for (const Case& c :
       {Case{Secondary::Lzma, "xz --format=lzma -dc"}, Case{Secondary::Zlib, kPythonInflate}}) {
    SCOPED_TRACE(c.decompressor);
    const auto section = compress_section(c.secondary, text);
    ASSERT_TRUE(section);
    const auto [length, stream] = split(*section);
    EXPECT_EQ(length, text.size());
    EXPECT_EQ(filter(dir, c.decompressor, stream), text);
  }
}

TEST(SecondaryTest, ReadsStreamsThatTheReferenceToolsWrite) {
  test_support::TempDir dir;
  const Bytes text = text_bytes(50000, 62);
  struct Case {
    std::uint8_t id;
    const char* compressor;
  };
  // The LZMA id is paired with both containers, .lzma and .xz, so the inflater has to tell them
  // apart from the stream itself.
  for (const Case& c :
       {Case{kCompressorLzma, "xz --format=lzma -c"}, Case{kCompressorLzma, "xz --format=xz -c"},
        Case{kCompressorZlib, kPythonDeflate}}) {
    SCOPED_TRACE(c.compressor);
    SectionInflater inflater(c.id);
    const auto inflated =
        inflater.inflate(with_length(text.size(), filter(dir, c.compressor, text)), text.size());
    ASSERT_TRUE(inflated) << inflated.error().to_string();
    EXPECT_EQ(*inflated, text);
  }
}

TEST(SecondaryTest, InstructionAndAddressSectionsContinueOneXzStream) {
  test_support::TempDir dir;
  const Bytes sections[] = {text_bytes(20000, 65), text_bytes(20000, 66), text_bytes(20000, 67)};
  for (const SectionKind kind : {kInstSection, kAddrSection}) {
    SCOPED_TRACE(kind);
    // The last argument equals the total of the three sections, 3 * 20000 bytes. One compressor
    // must take them all in order, since later parts depend on earlier ones.
    SectionCompressor compressor(Secondary::Lzma, kind, 60000);
    Bytes stream;
    Bytes expected;
    for (std::size_t i = 0; i < std::size(sections); ++i) {
      const auto part = compressor.compress(sections[i]);
      ASSERT_TRUE(part);
      const auto [length, bytes] = split(*part);
      EXPECT_EQ(length, sections[i].size());
      // Only the first part carries the .xz header; the later ones are bare continuations that
      // cannot be decoded alone.
      EXPECT_EQ(opens_xz_stream(*part), i == 0);
      // Going on from the parts before costs less than a stream of its own.
      if (i > 0) {
        EXPECT_LT(part->size(), compress_section(Secondary::Lzma, sections[i])->size());
      }
      // Length prefixes are left out here, as they would break up the joined stream.
      stream.insert(stream.end(), bytes.begin(), bytes.end());
      expected.insert(expected.end(), sections[i].begin(), sections[i].end());
    }
    // The parts make one .xz stream, left open, that Python's lzma reads up to where it stops.
    EXPECT_EQ(filter(dir, kPythonXzOpenStream, stream), expected);
  }
  // Data sections stay streams of their own, each in the .lzma container.
  SectionCompressor data(Secondary::Lzma, kDataSection, 60000);
  for (const Bytes& section : sections) {
    const auto compressed = data.compress(section);
    ASSERT_TRUE(compressed);
    EXPECT_EQ(filter(dir, "xz --format=lzma -dc", split(*compressed).second), section);
  }
}

TEST(SecondaryTest, KeepsOnlySectionsThatShrink) {
  const Bytes text = text_bytes(5000, 63);
  EXPECT_FALSE(compress_section(Secondary::None, text));
  for (const Secondary secondary : {Secondary::Lzma, Secondary::Zlib}) {
    EXPECT_FALSE(compress_section(secondary, random_bytes(100000, 64)));
    // Three bytes cannot shrink: a zlib stream spends 6 bytes on header and checksum alone, and
    // the .lzma header takes 13.
    EXPECT_FALSE(compress_section(secondary, Bytes{'a', 'b', 'c'}));
    const auto section = compress_section(secondary, text);
    ASSERT_TRUE(section);
    EXPECT_LT(section->size(), text.size());
  }
}

TEST(SecondaryTest, RefusesOtherCompressors) {
  // Construction accepts the id, and the refusal comes from inflate as an error value that names
  // the id.
  SectionInflater inflater(kCompressorDjw);
  const auto inflated = inflater.inflate(Bytes{0}, 10);
  ASSERT_FALSE(inflated);
  EXPECT_EQ(inflated.error().to_string(), "secondary compressor 1 is not supported");
}

}  // namespace
}  // namespace lumbrake::vcdiff
