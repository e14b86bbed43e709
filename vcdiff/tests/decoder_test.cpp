#include "vcdiff/decoder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "vcdiff/adler32.h"
#include "vcdiff/encoder.h"
#include "vcdiff/format.h"
#include "vcdiff/secondary.h"
#include "vcdiff_test_util.h"

namespace lumbrake::vcdiff {
namespace {

using testing::append;
using testing::Bytes;
using testing::edited;
using testing::random_bytes;
using testing::text_bytes;

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------------------------------------
// Deltas made by xdelta3.

struct Pair {
  std::string name;
  Bytes old_content;
  Bytes new_content;
};

// Text with a random block every 4000 bytes: its deltas are long enough for the decoder to
// inflate on two threads, and each window's sections compress.
Bytes text_and_random(std::size_t size, std::uint32_t seed) {
  const Bytes text = text_bytes(size, seed);
  Bytes out;
  for (std::size_t at = 0; at < size; at += 4000) {
    append(out, text, at, 4000);
    append(out, random_bytes(300, seed + static_cast<std::uint32_t>(at)));
  }
  return out;
}

std::vector<Pair> pairs() {
  const Bytes text = text_bytes(6000, 1);
  const Bytes random = random_bytes(128 * 1024, 2);
  const Bytes mixed = text_and_random(400 * 1024, 6);
  return {
      {"small edits", text, edited(text, 97, 3)},
      {"both empty", {}, {}},
      {"empty old", {}, text},
      {"empty new", text, {}},
      // With -W 16384 below: eight or nine windows, each with its own source segment.
      {"several windows", random, edited(random, 1000, 4)},
      {"unrelated", random_bytes(20000, 5), text},
      // About 30 windows and a delta of more than 100 KiB: with -S lzma each kind of section is
      // one .xz stream that goes on from window to window.
      {"many large windows", mixed, text_and_random(450 * 1024, 7)},
  };
}

// The indicator byte of the header and of the first window.
std::pair<std::uint8_t, std::uint8_t> indicators(const Bytes& delta) {
  Reader in(delta);
  (void)in.take(4);
  const std::uint8_t header = *in.byte();
  if ((header & kHeaderDecompress) != 0) (void)in.byte();
  if ((header & kHeaderAppHeader) != 0) (void)in.take(*in.varint());
  return {header, *in.byte()};
}

TEST(DecoderInteropTest, ReproducesTheTargetsOfXdelta3Deltas) {
  struct Options {
    std::string flags;
    bool lzma;
    bool checksum;
    bool app_header;
  };
  const Options kOptions[] = {
      {"-S none", false, true, true},     {"-S lzma", true, true, true},
      {"-S none -n", false, false, true}, {"-S lzma -n", true, false, true},
      {"-S none -A", false, true, false}, {"-S lzma -n -A", true, false, false},
  };
  test_support::TempDir dir;
  for (const Pair& pair : pairs()) {
    for (const Options& options : kOptions) {
      SCOPED_TRACE(pair.name + " with " + options.flags);
      const Bytes delta = testing::xdelta3_encode(dir, pair.old_content, pair.new_content,
                                                  options.flags + " -W 16384");
      // The options took effect, so each path of the decoder is exercised.
      const auto [header, window] = indicators(delta);
      EXPECT_EQ((header & kHeaderDecompress) != 0, options.lzma);
      if (options.lzma) {
        EXPECT_EQ(delta[5], kCompressorLzma);
      }
      EXPECT_EQ((header & kHeaderAppHeader) != 0, options.app_header);
      EXPECT_EQ((window & kWindowChecksum) != 0, options.checksum);

      const auto decoded = decode(pair.old_content, delta);
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      EXPECT_EQ(*decoded, pair.new_content);
    }
  }
}

TEST(DecoderInteropTest, RefusesDjwSecondaryCompression) {
  test_support::TempDir dir;
  const Bytes old_content = text_bytes(5000, 6);
  const Bytes delta =
      testing::xdelta3_encode(dir, old_content, edited(old_content, 50, 7), "-S djw");
  const auto decoded = decode(old_content, delta);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().to_string(), "VCDIFF: secondary compressor 1 (DJW) is not supported");
}

// ---------------------------------------------------------------------------------------------
// Hand-made deltas.

Bytes header(std::uint8_t indicator = 0, std::uint8_t compressor = 0) {
  Bytes out(kMagic.begin(), kMagic.end());
  out.push_back(indicator);
  if ((indicator & kHeaderDecompress) != 0) out.push_back(compressor);
  return out;
}

struct Window {
  std::uint8_t indicator = kWindowSource;
  std::uint64_t segment_length = 0;
  std::uint64_t segment_position = 0;
  std::uint64_t target_length = 0;
  std::uint8_t delta_indicator = 0;
  Bytes data;
  Bytes inst;
  Bytes addr;
  std::optional<std::uint32_t> checksum;
  // Added to the delta length that the window announces.
  int delta_length_error = 0;
};

Bytes window(const Window& w) {
  Bytes body;
  put_varint(body, w.target_length);
  body.push_back(w.delta_indicator);
  put_varint(body, w.data.size());
  put_varint(body, w.inst.size());
  put_varint(body, w.addr.size());
  std::uint8_t indicator = w.indicator;
  if (w.checksum) {
    indicator |= kWindowChecksum;
    for (int shift = 24; shift >= 0; shift -= 8)
      body.push_back(static_cast<std::uint8_t>(*w.checksum >> shift));
  }
  append(body, w.data);
  append(body, w.inst);
  append(body, w.addr);
  Bytes out{indicator};
  if ((indicator & (kWindowSource | kWindowTarget)) != 0) {
    put_varint(out, w.segment_length);
    put_varint(out, w.segment_position);
  }
  put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(body.size()) +
                                             w.delta_length_error));
  append(out, body);
  return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  append(out, b);
  return out;
}

// The window checksum as zlib computes it: independent of the decoder's own.
std::uint32_t adler(const Bytes& bytes) {
  return static_cast<std::uint32_t>(
      ::adler32(::adler32(0, nullptr, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// The example of RFC 3284 section 3, coded with the default code table: COPY 4 from 0,
// ADD "wxyz", COPY 4 from 4, COPY 12 from 24 (overlapping the bytes it writes), RUN 4 of 'z'.
const Bytes kRfcSource = as_bytes("abcdefghijklmnop");
const Bytes kRfcTarget = as_bytes("abcdwxyzefghefghefghefghzzzz");
Window rfc_window() {
  Window w;
  w.segment_length = kRfcSource.size();
  w.target_length = kRfcTarget.size();
  w.data = as_bytes("wxyzz");
  w.inst = {20, 5, 20,
            28, 0, 4};  // COPY 4 mode 0, ADD 4, COPY 4 mode 0, COPY 12 mode 0, RUN + size
  w.addr = {0, 4, 24};
  w.checksum = adler(kRfcTarget);
  return w;
}

TEST(DecoderTest, DecodesTheRfcExample) {
  const Bytes delta = concat(header(), window(rfc_window()));
  const auto decoded = decode(kRfcSource, delta);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, kRfcTarget);

  // xdelta3 reads the hand-made delta the same way.
  test_support::TempDir dir;
  EXPECT_EQ(testing::xdelta3_decode(dir, kRfcSource, delta), kRfcTarget);
}

TEST(DecoderTest, DecodesAddressModesAndSecondaryCompressedSections) {
  // Source "abcdefghijklmnop", target "ijkl" "abcd" "ijkl" "abcd" "mnop" "mnop": every copy
  // is 4 bytes, from SELF 8, SELF 0, near slot 0 (8) + 0, same cache byte 0 (address 0), SELF 12
  // and HERE 4 (36 - 4 = 32, the target's own "mnop").
  Window w;
  w.segment_length = 16;
  const Bytes target = as_bytes("ijklabcdijklabcdmnopmnop");
  w.target_length = target.size();
  w.inst = {20, 20, 52, 116, 20, 36};
  w.addr = {8, 0, 0, 0, 12, 4};
  w.checksum = adler(target);
  test_support::TempDir dir;
  EXPECT_EQ(testing::xdelta3_decode(dir, kRfcSource, concat(header(), window(w))), target);
  const auto decoded = decode(kRfcSource, concat(header(), window(w)));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, target);

  // The same window with its data and instruction sections zlib- and LZMA-compressed.
  for (const Secondary secondary : {Secondary::Zlib, Secondary::Lzma}) {
    Window rfc = rfc_window();
    rfc.data = as_bytes(std::string(400, 'x'));
    rfc.inst = {1};
    put_varint(rfc.inst, 400);
    rfc.addr = {};
    rfc.target_length = 400;
    rfc.checksum = adler(rfc.data);
    const Bytes expected = rfc.data;
    rfc.data = *compress_section(secondary, rfc.data);
    rfc.delta_indicator = kDataCompressed;
    const auto inflated = decode(
        kRfcSource, concat(header(kHeaderDecompress, compressor_id(secondary)), window(rfc)));
    ASSERT_TRUE(inflated) << inflated.error().to_string();
    EXPECT_EQ(*inflated, expected);
  }
}

// Instructions of zero bytes are legal and write nothing, also into an empty target window or
// from an empty data section, where there is no memory to point at.
TEST(DecoderTest, ZeroLengthInstructionsWriteNothing) {
  struct Case {
    std::string name;
    Window window;
    Bytes source;
    Bytes target;
  };
  const auto with = [](Window w, Bytes inst, Bytes addr, Bytes data, Bytes target) {
    w.inst = std::move(inst);
    w.addr = std::move(addr);
    w.data = std::move(data);
    w.target_length = target.size();
    return w;
  };
  Window no_source;
  no_source.indicator = 0;
  Window rfc_source;
  rfc_source.segment_length = kRfcSource.size();
  // ADD 0, RUN 0 and COPY 0 (mode 0), each with its size in the instruction section.
  const Bytes zero_add = {1, 0};
  const Bytes zero_run = {0, 0};
  const Bytes zero_copy = {19, 0};
  const std::vector<Case> cases = {
      {"AddIntoAnEmptyWindow", with(no_source, zero_add, {}, {}, {}), {}, {}},
      {"RunIntoAnEmptyWindow", with(no_source, zero_run, {}, as_bytes("z"), {}), {}, {}},
      {"CopyIntoAnEmptyWindow", with(rfc_source, zero_copy, {0}, {}, {}), kRfcSource, {}},
      {"AllThreeBetweenRealBytes",
       with(rfc_source, {1, 0, 19, 16, 0, 0, 19, 0}, {0, 3}, as_bytes("z"), kRfcSource), kRfcSource,
       kRfcSource},
  };
  test_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes delta = concat(header(), window(c.window));
    const auto decoded = decode(c.source, delta);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.target);
    EXPECT_EQ(testing::xdelta3_decode(dir, c.source, delta), c.target);
  }
}

TEST(DecoderTest, RepeatsTheBytesThatAnOverlappingCopyWrites) {
  // The whole source (COPY 16 bytes, SELF 0), then COPY `length` bytes from `distance` bytes
  // back (HERE): the last `distance` bytes again and again. Each copy also moves 16 bytes at once
  // where there is room, which the bytes after it must not show.
  struct Case {
    std::size_t distance;
    std::size_t length;
  };
  test_support::TempDir dir;
  for (const Case c : {Case{1, 1000}, Case{3, 100}, Case{7, 50}, Case{15, 16}, Case{16, 40},
                       Case{16, 5}, Case{5, 5}, Case{4, 1}}) {
    SCOPED_TRACE(std::to_string(c.distance) + " " + std::to_string(c.length));
    Bytes target = kRfcSource;
    for (std::size_t i = 0; i < c.length; ++i) target.push_back(target[target.size() - c.distance]);
    Window w;
    w.segment_length = kRfcSource.size();
    w.target_length = target.size();
    w.inst = {19, 16, 35};  // COPY mode 0 and COPY mode 1, each with its size in the section
    put_varint(w.inst, c.length);
    w.addr = {0};
    put_varint(w.addr, c.distance);
    w.checksum = adler(target);
    const Bytes delta = concat(header(), window(w));
    const auto decoded = decode(kRfcSource, delta);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, target);
    EXPECT_EQ(testing::xdelta3_decode(dir, kRfcSource, delta), target);
  }
}

// A compressed data section of `content` whose announced length is `announced`.
Bytes compressed_section(Secondary secondary, const Bytes& content, std::uint64_t announced) {
  const Bytes section = *compress_section(secondary, content);
  Reader reader(section);
  (void)reader.varint();
  Bytes out;
  put_varint(out, announced);
  out.insert(out.end(), section.begin() + static_cast<std::ptrdiff_t>(reader.position()),
             section.end());
  return out;
}

struct HostileCase {
  std::string name;
  Bytes delta;
  std::string error;  // the message decode() must return
};

std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases;
  const auto add = [&cases](std::string name, Bytes delta, std::string error) {
    cases.push_back({std::move(name), std::move(delta), std::move(error)});
  };
  const auto with = [](auto change) {
    Window w = rfc_window();
    change(w);
    return concat(header(), window(w));
  };

  add("bad magic", {0xD6, 0xC3, 0xC5, 0x00, 0x00}, "VCDIFF: not a VCDIFF delta (bad magic)");
  add("version 1", {0xD6, 0xC3, 0xC4, 0x01, 0x00}, "VCDIFF: unsupported version 1");
  add("unknown header bits", header(0x08), "VCDIFF: unknown header indicator bits 0x08");
  add("custom code table", concat(header(kHeaderCodeTable), {0x00}),
      "VCDIFF: custom code tables (VCD_CODETABLE) are not supported");
  add("FGK compressor", header(kHeaderDecompress, 16),
      "VCDIFF: secondary compressor 16 is not supported");
  add("truncated application header", concat(header(kHeaderAppHeader), {0x05, 'a'}),
      "VCDIFF: the application header is truncated");
  add("VCD_TARGET window", with([](Window& w) { w.indicator = kWindowTarget; }),
      "VCDIFF: window 0: VCD_TARGET windows are not supported");
  add("overlong window", with([](Window& w) {
        w.target_length = kMaxWindowSize + 1;
        w.data = {'z'};
        w.inst = {0};
        put_varint(w.inst, kMaxWindowSize + 1);
        w.addr = {};
        w.checksum.reset();
      }),
      "VCDIFF: window 0: the target window of 16777217 bytes exceeds the limit of 16777216 bytes");
  add("section lengths short of the delta",
      concat(with([](Window& w) { w.delta_length_error = 1; }), {0}),
      "VCDIFF: window 0: the section lengths 5 + 6 + 3 do not add up to the 15 bytes of the delta");
  add("section lengths past the delta",
      concat(with([](Window& w) { w.delta_length_error = -1; }), {0}),
      "VCDIFF: window 0: the section lengths 5 + 6 + 3 do not add up to the 13 bytes of the delta");
  add("delta past the end", with([](Window& w) { w.delta_length_error = 2; }),
      "VCDIFF: window 0: the delta length 25 exceeds the 23 bytes left");
  add("segment outside the source", with([](Window& w) { w.segment_position = 1; }),
      "VCDIFF: window 0: the source segment of 16 bytes at 1 lies outside the 16 byte source");
  add("copy address beyond the source", with([](Window& w) {
        w.addr = {0, 4, 40};
      }),
      "VCDIFF: window 0: a copy address 40 is not before the current position 28");
  add("copy across the end of the source", with([](Window& w) {
        w.addr = {14, 4, 24};
      }),
      "VCDIFF: window 0: a copy of 4 bytes at 14 crosses the end of the 16 byte source segment");
  add("copy from before the start", with([](Window& w) {
        w.inst[0] = 36;
        w.addr = {17, 4, 24};
      }),
      "VCDIFF: window 0: a copy reaches 1 bytes before the start");
  add("instruction past the window", with([](Window& w) { w.target_length = 27; }),
      "VCDIFF: window 0: an instruction of 4 bytes at 24 overruns the 27 byte target window");
  add("window longer than its instructions", with([](Window& w) { w.target_length = 29; }),
      "VCDIFF: window 0: the instructions decode 28 bytes, the window announces 29");
  add("data left over", with([](Window& w) { w.data.push_back('!'); }),
      "VCDIFF: window 0: 1 bytes left over in the data section");
  add("data section too short", with([](Window& w) { w.data.resize(4); }),
      "VCDIFF: window 0: the data section is too short");
  add("truncated instruction size", with([](Window& w) { w.inst.pop_back(); }),
      "VCDIFF: window 0: the instruction section is truncated");
  add("corrupted checksum", with([](Window& w) { *w.checksum ^= 0x00010000; }),
      "VCDIFF: window 0: checksum mismatch");
  add("second window corrupted", concat(with([](Window&) {}), window([] {
                                          Window w = rfc_window();
                                          w.data[0] = 'W';
                                          return w;
                                        }())),
      "VCDIFF: window 1: checksum mismatch");
  add("compressed section without a compressor",
      with([](Window& w) { w.delta_indicator = kDataCompressed; }),
      "VCDIFF: window 0: compressed sections in a delta without a secondary compressor");

  // Secondary streams that disagree with the length they announce, or are damaged.
  const auto compressed = [&](Secondary secondary, std::size_t size, std::uint64_t announced,
                              std::size_t cut, bool flip_last = false) {
    Window w;
    w.target_length = 1000;
    w.inst = {1};
    put_varint(w.inst, 1000);
    w.data = compressed_section(secondary, Bytes(size, 0), announced);
    w.data.resize(w.data.size() - cut);
    if (flip_last) w.data.back() ^= 1;  // for zlib, the stream's own Adler-32
    w.delta_indicator = kDataCompressed;
    return concat(header(kHeaderDecompress, compressor_id(secondary)), window(w));
  };
  add("zlib inflating past its length", compressed(Secondary::Zlib, 1000, 999, 0),
      "VCDIFF: window 0: data section: the zlib stream inflates past its announced 999 bytes");
  add("LZMA inflating past its length", compressed(Secondary::Lzma, 1000, 10, 0),
      "VCDIFF: window 0: data section: the LZMA stream inflates past its announced 10 bytes");
  add("zlib short of its length", compressed(Secondary::Zlib, 900, 1000, 0),
      "VCDIFF: window 0: data section: the zlib stream inflates to 900 bytes, not the announced "
      "1000");
  add("length above the window", compressed(Secondary::Zlib, 1000, 1001, 0),
      "VCDIFF: window 0: data section: the decompressed length 1001 exceeds the limit of 1000 "
      "bytes");
  add("truncated LZMA", compressed(Secondary::Lzma, 1000, 1000, 12),
      "VCDIFF: window 0: data section: the LZMA stream is truncated");
  add("corrupt zlib", compressed(Secondary::Zlib, 1000, 1000, 0, true),
      "VCDIFF: window 0: data section: the zlib stream is corrupt");
  return cases;
}

TEST(DecoderTest, RefusesHostileDeltasWithAClearError) {
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode(kRfcSource, c.delta);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().to_string(), c.error);
  }
}

TEST(DecoderTest, RefusesEveryTruncationOfADelta) {
  // The RFC example, and a delta of ours with LZMA-compressed sections.
  const Bytes source = random_bytes(500, 71);
  const Bytes target = text_bytes(4000, 72);
  const Bytes lzma_delta = encode(source, target, {Secondary::Lzma}).value();
  ASSERT_LT(lzma_delta.size(), encode(source, target, {Secondary::None}).value().size());
  struct Case {
    Bytes source;
    Bytes delta;
    std::size_t header_size;
  };
  for (const Case& c :
       {Case{kRfcSource, concat(header(), window(rfc_window())), header().size()},
        Case{source, lzma_delta, header(kHeaderDecompress, kCompressorLzma).size()}}) {
    ASSERT_TRUE(decode(c.source, c.delta));
    for (std::size_t n = 0; n < c.delta.size(); ++n) {
      SCOPED_TRACE(n);
      const auto decoded = decode(c.source, std::span(c.delta).first(n));
      if (n == c.header_size) {
        // A header without windows is a whole delta of an empty target.
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(decoded->empty());
      } else {
        EXPECT_FALSE(decoded);
      }
    }
  }
}

TEST(Adler32Test, AgreesWithZlib) {
  // Lengths around the 32-byte steps and the 5552-byte reductions, at every alignment of 0-3;
  // all-0xFF bytes push the sums to their largest.
  const Bytes random = random_bytes(70000, 51);
  const Bytes ones(70000, 0xFF);
  for (const Bytes* bytes : {&random, &ones}) {
    for (const std::size_t length : {0, 1, 31, 32, 33, 5551, 5552, 5553, 5536 * 3 + 17, 65536}) {
      for (std::size_t offset = 0; offset < 4; ++offset) {
        const auto part = std::span(*bytes).subspan(offset, length);
        EXPECT_EQ(adler32(part),
                  ::adler32(::adler32(0, nullptr, 0), part.data(), static_cast<uInt>(part.size())))
            << length << " bytes at " << offset;
      }
    }
  }
}

TEST(DecoderTest, StopsAtTheTargetSizeLimit) {
  const Bytes delta = concat(header(), concat(window(rfc_window()), window(rfc_window())));
  const auto whole = decode(kRfcSource, delta, {.max_target_size = 56});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 56u);
  const auto limited = decode(kRfcSource, delta, {.max_target_size = 55});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().to_string(),
            "VCDIFF: window 1: the target would exceed the limit of 55 bytes");
}


// ---------------------------------------------------------------------------------------------
// Decoding as the delta arrives, from a source read in blocks.

// An open file, closed at the end of the scope.
struct OpenFile {
  explicit OpenFile(const std::filesystem::path& path, int flags = O_RDONLY)
      : fd(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  }
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

std::filesystem::path write_source(const test_support::TempDir& dir, const Bytes& content) {
  const auto path = dir / "source";
  test_support::write_file(path, content);
  return path;
}

// Counts what is written and keeps only the last bytes: a target larger than memory.
class CountingWriter final : public ByteWriter {
 public:
  Status write(std::span<const std::uint8_t> bytes) override {
    written += bytes.size();
    if (!bytes.empty()) last = bytes.back();
    return {};
  }
  std::uint64_t written = 0;
  std::uint8_t last = 0;
};

class FailingWriter final : public ByteWriter {
 public:
  Status write(std::span<const std::uint8_t>) override {
    return ErrorChain::message("cannot write the target");
  }
};

// `delta` fed to a Decoder in pieces of `piece` bytes (the last one shorter), the source read
// from `source_file` in blocks of `block` bytes of which `blocks` are kept.
Result<Bytes> decode_in_pieces(const std::filesystem::path& source_file, const Bytes& delta,
                               std::size_t piece, std::size_t block, std::size_t blocks) {
  const OpenFile file(source_file);
  FileReader source(file.fd, std::filesystem::file_size(source_file), source_file);
  Bytes target;
  VectorWriter writer(target);
  Decoder decoder(source, writer, {.source_block_size = block, .source_blocks = blocks});
  for (std::size_t at = 0; at < delta.size(); at += piece) {
    LB_TRY(decoder.add(std::span(delta).subspan(at, std::min(piece, delta.size() - at))));
  }
  LB_TRY(decoder.finish());
  EXPECT_EQ(decoder.target_size(), target.size());
  return target;
}

TEST(StreamingDecoderTest, GivesTheSameTargetWhateverPiecesTheDeltaAndTheSourceComeIn) {
  test_support::TempDir dir;
  for (const Pair& pair : pairs()) {
    for (const std::string flags : {"-S none -W 16384", "-S lzma -W 16384"}) {
      SCOPED_TRACE(pair.name + " with " + flags);
      const Bytes delta = testing::xdelta3_encode(dir, pair.old_content, pair.new_content, flags);
      const auto source_file = write_source(dir, pair.old_content);
      // One byte at a time crosses every field of the header and the windows; odd sizes
      // split the sections; small blocks, of which few are kept, make copies cross blocks
      // and read evicted ones again.
      struct Split {
        std::size_t piece, block, blocks;
      };
      for (const Split split : {Split{1, 1 << 20, 32}, Split{7, 64, 2}, Split{1000, 333, 3},
                                Split{delta.size() + 1, 4096, 1}}) {
        SCOPED_TRACE(::testing::Message() << split.piece << " " << split.block << " " << split.blocks);
        const auto decoded =
            decode_in_pieces(source_file, delta, split.piece, split.block, split.blocks);
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(*decoded, pair.new_content);
      }
    }
  }
}

TEST(StreamingDecoderTest, DecodesXdelta3DeltasOfFilesLargerThanItsSourceWindow) {
  // With a source window (-B) of 512 KiB over 3 MiB files, xdelta3's windows take their
  // segments from wherever the target has got to in the source.
  const Bytes old_content = random_bytes(3 << 20, 91);
  Bytes new_content;
  append(new_content, old_content, 0, 1 << 20);
  append(new_content, random_bytes(5000, 92));
  append(new_content, old_content, 1 << 20, 1500000);
  append(new_content, old_content, 2700000);
  test_support::TempDir dir;
  const auto source_file = write_source(dir, old_content);
  for (const std::string flags : {"-S none", "-S lzma"}) {
    SCOPED_TRACE(flags);
    const Bytes delta = testing::xdelta3_encode(dir, old_content, new_content,
                                                flags + " -B 524288 -W 65536");
    ASSERT_LT(delta.size(), 100000u);
    const auto decoded = decode_in_pieces(source_file, delta, 4093, 1 << 16, 4);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, new_content);
  }
}

TEST(StreamingDecoderTest, ReadsSegmentsBeyondFourGibibytesAndWritesTargetsAsLarge) {
  // A sparse source of 4 GiB and a little more: two windows copy the bytes that straddle the
  // 4 GiB mark and those at its end.
  constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
  const Bytes tail = random_bytes(300, 81);
  test_support::TempDir dir;
  const auto source_file = dir.path() / "sparse";
  {
    const OpenFile file(source_file, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_EQ(::pwrite(file.fd, tail.data(), tail.size(), static_cast<off_t>(k4GiB - 100)),
              static_cast<ssize_t>(tail.size()));
  }
  Window straddling;
  straddling.segment_length = 200;
  straddling.segment_position = k4GiB - 100;
  straddling.target_length = 200;
  Bytes delta = header();
  // COPY of an explicit size (code 19: COPY size 0, mode 0), address 0.
  straddling.inst = {19};
  put_varint(straddling.inst, 200);
  straddling.addr = {0};
  const Bytes first(tail.begin(), tail.begin() + 200);
  straddling.checksum = adler(first);
  append(delta, window(straddling));
  Window end = straddling;
  end.segment_length = 100;
  end.segment_position = k4GiB + 100;
  end.target_length = 100;
  end.inst = {19};
  put_varint(end.inst, 100);
  const Bytes last(tail.begin() + 200, tail.end());
  end.checksum = adler(last);
  append(delta, window(end));

  const auto decoded = decode_in_pieces(source_file, delta, 5, 1 << 20, 4);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, tail);

  // 257 windows of 16 MiB of one byte each: a target past 4 GiB, written as it is decoded.
  Window run;
  run.indicator = 0;
  run.target_length = kMaxWindowSize;
  run.data = {0x5A};
  run.inst = {0};  // RUN, size follows
  put_varint(run.inst, kMaxWindowSize);
  const Bytes run_window = window(run);
  MemoryReader no_source({});
  CountingWriter counted;
  Decoder decoder(no_source, counted);
  ASSERT_TRUE(decoder.add(header()));
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(decoder.add(run_window));
  ASSERT_TRUE(decoder.finish());
  EXPECT_EQ(counted.written, k4GiB + kMaxWindowSize);
  EXPECT_EQ(decoder.target_size(), counted.written);
  EXPECT_EQ(counted.last, 0x5A);
}

TEST(StreamingDecoderTest, ReportsASourceThatCannotBeReadAndATargetThatCannotBeWritten) {
  test_support::TempDir dir;
  // The reader takes the source for longer than the file is: the copy's block cannot be read.
  const auto source_file = write_source(dir, kRfcSource);
  const OpenFile file(source_file);
  FileReader longer(file.fd, kRfcSource.size() + 100, source_file);
  Bytes target;
  VectorWriter writer(target);
  Window beyond = rfc_window();
  beyond.segment_position = 50;
  Decoder reading(longer, writer);
  ASSERT_TRUE(reading.add(concat(header(), window(beyond))));
  const Status read = reading.finish();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(),
            source_file.string() + " ended at 16 bytes, before the 116 it had");
  // A failed decoder keeps its error.
  EXPECT_FALSE(reading.add(header()));

  MemoryReader source(kRfcSource);
  FailingWriter failing;
  Decoder writing(source, failing);
  ASSERT_TRUE(writing.add(concat(header(), window(rfc_window()))));
  const Status written = writing.finish();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "cannot write the target");
}

TEST(StreamingDecoderTest, RefusesAWindowLongerThanAnyValidOneBeforeItArrives) {
  Bytes delta = header();
  delta.push_back(0);  // no source segment
  put_varint(delta, Decoder::kMaxWindowDelta + 1);
  MemoryReader source({});
  CountingWriter counted;
  Decoder decoder(source, counted);
  const Status added = decoder.add(delta);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().to_string(),
            fmt::format("VCDIFF: window 0: the delta length {} exceeds the limit of {} bytes",
                        Decoder::kMaxWindowDelta + 1, Decoder::kMaxWindowDelta));
}

}  // namespace
}  // namespace lumbrake::vcdiff
