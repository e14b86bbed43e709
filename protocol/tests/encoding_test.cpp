/*
 * Checks the message encoder and decoder against fixed byte strings, malformed payloads and random
 * messages. VectorTest runs each message and byte pair in both directions, then feeds the decoder
 * the same bytes cut short or with one byte added, while RejectTest pins the innermost error cause
 * for bad payloads. MessageGenerator builds random messages from a fixed seed for the round-trip
 * and truncation tests. The free encode() and decode() use a new coder per call, and the tests
 * about buffer reuse or payload ownership hold their own. A change to the wire format must also be
 * made in the byte tables, because round trips alone would still pass if both sides changed
 * together.
 */
#include "protocol/encoding.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace lumbrake {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the encoder's result into a vector while the local encoder is still alive, so the
// returned bytes do not depend on the encoder or its buffers.
Bytes encode(const Message& m) {
  MessageEncoder encoder;
  const auto bytes = encoder.encode(m);
  return {bytes.begin(), bytes.end()};
}

// Passes no owner for the payload, so the message must hold its own copy of any data and stays
// valid when `bytes` is a temporary or goes away. RawDataSharesThePayloadItsOwnerKeeps covers
// decoding with an owner.
Result<Message> decode(const Bytes& bytes) {
  MessageDecoder decoder;
  return decoder.decode(bytes);
}

// Appends the parts in the order given; empty parts add nothing. Taking Bytes elements lets a call
// mix brace lists of literal bytes with computed runs such as text_bytes() or Bytes(n, value).
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The braces pick the iterator-range constructor, as string iterators cannot convert to bytes.
// Each char becomes one byte with no terminator or length, so a caller must write the length byte
// itself, as in 0x14 (20) before "Unrecognized message".
Bytes text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

Digest filled_digest(std::uint8_t value) {
  Digest d;
  d.bytes.fill(value);
  return d;
}

// A manifest with keys "a", "b", ... , all-zero digests and the given sizes.
Manifest manifest_with_sizes(const std::vector<std::uint64_t>& sizes) {
  Manifest m;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The inner std::string(1, c) uses round brackets to mean one copy of c. Keys run up from 'a',
    // so index 5 gives "f"; past 26 sizes they would leave the lowercase letters, and the expected
    // key bytes in the vectors assume one byte per key.
    m.entries[ManifestPath{std::string(1, static_cast<char>('a' + i))}] =
        ManifestEntry{Digest{}, sizes[i]};
  }
  return m;
}

// The bytes of manifest_with_sizes() for six entries, up to its size column: variant 0,
// count 6, six key lengths of 1 (header 0A, base 2: 0x3F), "abcdef", then 120 zero digest bytes
// (header 0A, 15 bytes of base 2).
Bytes six_entry_prefix() {
  // Round brackets matter in the last part: Bytes(15, 0x00) is fifteen zeros, whereas braces would
  // make the two bytes 0F 00. The size column must follow directly, because the prefix ends where
  // the digests end.
  return concat({{0x00, 0x06, 0x0A, 0x3F}, text_bytes("abcdef"), {0x0A}, Bytes(15, 0x00)});
}

// One message with its exact encoding. The pair has to hold in both directions, so `bytes` must be
// what the encoder picks and not just something the decoder accepts. `name` becomes part of the
// GoogleTest test name, so it must be unique within its suite and use only letters, digits and
// underscores.
struct VectorCase {
  const char* name;
  Message message;
  Bytes bytes;
};

// Carries no state; it ties the four TEST_P bodies below to both tables of cases, so a case added
// to either table gets all four checks.
class VectorTest : public ::testing::TestWithParam<VectorCase> {};

TEST_P(VectorTest, EncodesToTheBytes) { EXPECT_EQ(encode(GetParam().message), GetParam().bytes); }

TEST_P(VectorTest, DecodesFromTheBytes) {
  Result<Message> decoded = decode(GetParam().bytes);
  // ASSERT leaves the test on failure, which keeps the dereference below from running on an error.
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // success.
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, GetParam().message);
}

// Tries every proper prefix, from the empty payload up to one byte short. This holds for a format
// in which no message's encoding is the start of another's, so a new message or optional trailing
// field must keep that property.
TEST_P(VectorTest, RejectsEveryTruncation) {
  const Bytes& full = GetParam().bytes;
  for (std::size_t length = 0; length < full.size(); ++length) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(decode(cut)) << "accepted the first " << length << " bytes";
  }
}

TEST_P(VectorTest, RejectsOneExtraByte) {
  // 0x07 is a complete Ping by itself, so this also covers a second message glued to the first.
  // The decoder has to consume the whole payload rather than stop after one message.
  for (std::uint8_t extra : Bytes{0x00, 0x07, 0xFF}) {
    Bytes longer = GetParam().bytes;
    longer.push_back(extra);
    Result<Message> decoded = decode(longer);
    ASSERT_FALSE(decoded);
    // Compares the full error text, outer message and cause together, so rewording either one
    // breaks this test for every vector.
    EXPECT_EQ(decoded.error().to_string(),
              "Could not decode message: 1 bytes left over after the message");
  }
}

// The documented examples, then hand-packed ones for every byte packing kind and every
// integer width, plain and with an offset.
INSTANTIATE_TEST_SUITE_P(
    Documented, VectorTest,
    ::testing::Values(
        VectorCase{"Ping", msg::Ping{}, {0x07}},
        VectorCase{"SendPatches", msg::SendPatches{}, {0x02}},
        VectorCase{"Pong", msg::Pong{}, {0x08}},
        VectorCase{"PatchesReadySmall", msg::PatchesReady{5, 7}, {0x01, 0x06, 0x05, 0x06, 0x07}},
        VectorCase{"PatchesReadyTwoBytes",
                   msg::PatchesReady{1000, 5000},
                   {0x01, 0x04, 0xE8, 0x03, 0x04, 0x88, 0x13}},
        VectorCase{"RmPath", msg::RmPath{ManifestPath{"a"}, 50}, {0x04, 0x01, 0x61, 0x32}},
        VectorCase{"Error", msg::Error{"Unrecognized message"},
                   concat({{0x09, 0x14}, text_bytes("Unrecognized message")})},
        VectorCase{"EmptyManifest", msg::CurrentManifest{}, {0x00, 0x00}},
        VectorCase{"OneEntryManifest",
                   msg::CurrentManifest{
                       Manifest{{{ManifestPath{"a"}, ManifestEntry{filled_digest(0x11), 5}}}}},
                   {0x00, 0x01, 0x01, 0x61, 0x09, 0x11, 0x00, 0x00, 0x00, 0x06, 0x05}},
        VectorCase{"Done", msg::Done{100, Digest{}}, {0x06, 0x64, 0x0A, 0x00, 0x00, 0x00}},
        VectorCase{"LongPath", msg::RmPath{ManifestPath{std::string(300, 'p')}, 50},
                   concat({{0x04, 0xFF, 0x04, 0x2C, 0x01}, Bytes(300, 'p'), {0x32}})}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Digits are packed lowest first: Kind2Base6 turns 5, 4, 3 into 5 + 4*6 + 3*36 = 137 (0x89), and
// Kind3Base4 fits four 3s in 0xFF and puts the fifth value in a second byte. A plain column's
// header is twice its kind, and a byte column of one or two values has no header, as TwoValuesRaw
// shows. Integer headers 0, 2, 4 and 6 stand for 8, 4, 2 and 1 little-endian bytes per value; the
// odd headers 1, 3 and 5 put the 8-byte minimum first and store differences in 4, 2 and 1 bytes.
INSTANTIATE_TEST_SUITE_P(
    HandPacked, VectorTest,
    ::testing::Values(
        // AddPath: 03, path "a", data length, data column, percent_done 7.
        VectorCase{"Kind5Base2",
                   msg::AddPath{ManifestPath{"a"}, {1, 0, 1, 1, 0, 0, 0, 1, 1}, 7},
                   {0x03, 0x01, 0x61, 0x09, 0x0A, 0x8D, 0x01, 0x07}},
        VectorCase{"Kind4Base3",
                   msg::AddPath{ManifestPath{"a"}, {2, 1, 0}, 7},
                   {0x03, 0x01, 0x61, 0x03, 0x08, 0x05, 0x07}},
        VectorCase{"Kind3Base4",
                   msg::AddPath{ManifestPath{"a"}, {3, 3, 3, 3, 1}, 7},
                   {0x03, 0x01, 0x61, 0x05, 0x06, 0xFF, 0x01, 0x07}},
        VectorCase{"Kind2Base6",
                   msg::AddPath{ManifestPath{"a"}, {5, 4, 3}, 7},
                   {0x03, 0x01, 0x61, 0x03, 0x04, 0x89, 0x07}},
        VectorCase{"Kind1Base16",
                   msg::AddPath{ManifestPath{"a"}, {15, 1, 7}, 7},
                   {0x03, 0x01, 0x61, 0x03, 0x02, 0x1F, 0x07, 0x07}},
        VectorCase{"Kind0Raw",
                   msg::AddPath{ManifestPath{"a"}, {200, 16, 0}, 7},
                   {0x03, 0x01, 0x61, 0x03, 0x00, 0xC8, 0x10, 0x00, 0x07}},
        VectorCase{"TwoValuesRaw",
                   msg::AddPath{ManifestPath{"a"}, {1, 1}, 7},
                   {0x03, 0x01, 0x61, 0x02, 0x01, 0x01, 0x07}},
        VectorCase{"EmptyData", msg::AddPath{ManifestPath{""}, {}, 0}, {0x03, 0x00, 0x00, 0x00}},
        // Six values 100..105: kind 0 plain, kind 2 after subtracting the min (header 2*2-1).
        VectorCase{"ByteOffsetForm",
                   msg::AddPath{ManifestPath{"a"}, {100, 101, 102, 103, 104, 105}, 7},
                   {0x03, 0x01, 0x61, 0x06, 0x03, 0x64, 0x4E, 0xCF, 0x07}},
        // Five such values are too few for the offset form.
        VectorCase{"ByteOffsetNeedsSix",
                   msg::AddPath{ManifestPath{"a"}, {100, 101, 102, 103, 104}, 7},
                   {0x03, 0x01, 0x61, 0x05, 0x00, 100, 101, 102, 103, 104, 0x07}},
        VectorCase{"PatchPathVcDiff",
                   msg::PatchPath{ManifestPath{"a"}, Diff{DiffKind::VcDiff, {9}}, 3},
                   {0x05, 0x01, 0x61, 0x01, 0x01, 0x09, 0x03}},
        VectorCase{"PatchPathFullData",
                   msg::PatchPath{ManifestPath{"a"}, Diff{DiffKind::FullData, {}}, 3},
                   {0x05, 0x01, 0x61, 0x00, 0x00, 0x03}},
        VectorCase{"Width8",
                   msg::PatchesReady{1ull << 32, 0},
                   {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00}},
        VectorCase{"Width4",
                   msg::PatchesReady{65536, 0xFFFFFFFF},
                   {0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}},
        // Six sizes around one million: 4 bytes plain, 1 byte after the offset (header 5),
        // and those bytes are packed in base 6 (header 04).
        VectorCase{"IntOffsetWidth1",
                   msg::CurrentManifest{
                       manifest_with_sizes({1000000, 1000001, 1000002, 1000003, 1000004, 1000005})},
                   concat({six_entry_prefix(),
                           {0x05, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0, 0x04, 0x4E, 0xCF}})},
        VectorCase{
            "IntOffsetWidth2",
            msg::CurrentManifest{
                manifest_with_sizes({1ull << 40, (1ull << 40) + 1, (1ull << 40) + 2,
                                     (1ull << 40) + 3, (1ull << 40) + 4, (1ull << 40) + 0x1234})},
            concat({six_entry_prefix(),
                    {0x03, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 0x34, 0x12}})},
        VectorCase{
            "IntOffsetWidth4",
            msg::CurrentManifest{
                manifest_with_sizes({1ull << 40, (1ull << 40) + 1, (1ull << 40) + 2,
                                     (1ull << 40) + 3, (1ull << 40) + 4, (1ull << 40) + 0x10000})},
            concat({six_entry_prefix(), {0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                                         2,    0, 0, 0, 3, 0, 0,    0, 4, 0, 0, 0, 0, 0, 1, 0}})},
        // Same spread, but only five values: plain 8 bytes each.
        VectorCase{"IntOffsetNeedsSix",
                   msg::CurrentManifest{
                       manifest_with_sizes({1ull << 40, (1ull << 40) + 1, (1ull << 40) + 2,
                                            (1ull << 40) + 3, (1ull << 40) + 4})},
                   concat({{0x00, 0x05, 0x0A, 0x1F},
                           text_bytes("abcde"),
                           {0x0A},
                           Bytes(13, 0x00),
                           {0x00},
                           {0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0,
                            0, 1, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0, 4, 0, 0, 0, 0, 1, 0, 0}})}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A malformed payload and the cause it must produce. The payload should be valid up to the defect
// under test, otherwise an earlier check fails first and the case pins the wrong rule.
struct RejectCase {
  const char* name;
  Bytes bytes;
  std::string error;  // the innermost cause
};

class RejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, IsADecodeError) {
  Result<Message> decoded = decode(GetParam().bytes);
  ASSERT_FALSE(decoded);
  // The outermost text is the same for every decode failure, so only the cause tells the cases
  // apart. The check that causes() is not empty must come before back(), which needs at least one
  // element.
  EXPECT_EQ(decoded.error().outermost(), "Could not decode message");
  ASSERT_FALSE(decoded.error().causes().empty());
  EXPECT_EQ(decoded.error().causes().back(), GetParam().error);
}

// ByteOffsetOverflows has minimum 0xFA (250) and a fifth digit of 15, giving 265, which does not
// fit a byte. IntOffsetOverflows starts from the largest 64-bit value, so already the second
// entry, with offset 1, passes the limit. In KeyLengthsBeyondPayload both length bytes are 0xFF,
// which moves the real lengths into an integer column: 2^64 - 1 and 2. Their 64-bit sum wraps to
// 1, so a plain total would look small enough to fit; the lengths have to be checked without
// wrapping.
INSTANTIATE_TEST_SUITE_P(
    Malformed, RejectTest,
    ::testing::Values(
        RejectCase{"EmptyPayload", {}, "Message payload is truncated"},
        RejectCase{"VariantPaddingNotZero", {0x17}, "Invalid variant column byte 23"},
        RejectCase{"DiffKind2", {0x05, 0x01, 0x61, 0x02, 0x00, 0x03}, "Invalid diff kind 2"},
        RejectCase{"ByteHeader11",
                   {0x03, 0x00, 0x03, 0x0B, 0x00, 0x00, 0x00},
                   "Invalid byte packing header 11"},
        RejectCase{"ByteHeader255",
                   {0x03, 0x00, 0x03, 0xFF, 0x00, 0x00, 0x00},
                   "Invalid byte packing header 255"},
        RejectCase{
            "IntHeader7", {0x01, 0x07, 0x00, 0x06, 0x00}, "Invalid integer packing header 7"},
        RejectCase{
            "IntHeader255", {0x01, 0xFF, 0x00, 0x06, 0x00}, "Invalid integer packing header 255"},
        // Base 6 holds at most 6^3 - 1 = 215 in a byte of three values.
        RejectCase{"DigitOutOfBase",
                   {0x03, 0x00, 0x03, 0x04, 0xD8, 0x07},
                   "Packed byte 216 is out of range for base 6"},
        // Three values in base 16: the second byte's high digit is padding and must be zero.
        RejectCase{"PaddingDigitNotZero",
                   {0x03, 0x00, 0x03, 0x02, 0x11, 0x10, 0x07},
                   "Packed byte 16 is out of range for base 16"},
        RejectCase{"ByteOffsetOverflows",
                   {0x03, 0x00, 0x06, 0x01, 0xFA, 0x00, 0x00, 0x0F, 0x07},
                   "Packed byte value exceeds 255"},
        RejectCase{
            "IntOffsetOverflows",
            concat({six_entry_prefix(),
                    {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x4E, 0xCF}}),
            "Packed integer value exceeds 64 bits"},
        RejectCase{
            "WideIntOffsetOverflows",
            concat({six_entry_prefix(), {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0,
                                         1,    0,    2,    0,    3,    0,    4,    0,    5,    0}}),
            "Packed integer value exceeds 64 bits"},
        RejectCase{"InvalidUtf8Byte", {0x09, 0x02, 0x61, 0xFF}, "String column is not valid UTF-8"},
        RejectCase{"OverlongUtf8", {0x09, 0x02, 0xC0, 0xAF}, "String column is not valid UTF-8"},
        RejectCase{
            "SurrogateUtf8", {0x09, 0x03, 0xED, 0xA0, 0x80}, "String column is not valid UTF-8"},
        RejectCase{"CutUtf8", {0x09, 0x02, 0x61, 0xC3}, "String column is not valid UTF-8"},
        RejectCase{"AboveMaxCodePoint",
                   {0x09, 0x04, 0xF4, 0x90, 0x80, 0x80},
                   "String column is not valid UTF-8"},
        // Keys of one byte each over the two bytes of "é": the column is valid UTF-8, but
        // the boundary splits the character.
        RejectCase{"BoundaryInsideCharacter",
                   {0x00, 0x02, 0x01, 0x01, 0xC3, 0xA9, 0x0A, 0, 0, 0, 0, 0, 0x06, 0x00, 0x00},
                   "String boundary inside a UTF-8 character"},
        RejectCase{"DuplicateKey",
                   {0x00, 0x02, 0x01, 0x01, 0x61, 0x61, 0x0A, 0, 0, 0, 0, 0, 0x06, 0x00, 0x00},
                   "Manifest path appears twice"},
        // Counts far beyond the payload fail before anything is allocated for them.
        RejectCase{"HugeManifestCount",
                   {0x00, 0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x0A},
                   "Manifest of 4611686018427387904 entries exceeds the payload"},
        RejectCase{"ManifestCountBeyondLowerBound",
                   concat({{0x00, 0x08, 0x0A, 0xFF}, Bytes(23, 0)}),  // 8 entries need 26 more
                   "Manifest of 8 entries exceeds the payload"},
        RejectCase{
            "HugeDataLength",
            {0x03, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x00},
            "Message payload is truncated"},
        RejectCase{"HugeTextLength",
                   {0x09, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x61},
                   "Message payload is truncated"},
        RejectCase{"KeyLengthsBeyondPayload",
                   concat({{0x00, 0x02, 0xFF, 0xFF, 0x00},
                           {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                           {0x02, 0, 0, 0, 0, 0, 0, 0},
                           Bytes(20, 0)}),
                   "Message payload is truncated"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EncodingTest, VariantIndicesTenToFifteenAreRejected) {
  // These values have a zero high half, so they get past the padding check that rejects 0x17 and
  // reach the index check instead. Indices 0 to 9 are taken; adding a variant means moving the
  // lower bound here.
  for (std::uint8_t index = 10; index <= 15; ++index) {
    Result<Message> decoded = decode(Bytes{index});
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().causes().back(),
              "Invalid message variant index " + std::to_string(index));
  }
}

TEST(EncodingTest, ManifestAtTheLowerBoundGetsPastTheCountCheck) {
  // 8 entries need at least 2 (key lengths) + 21 (digests) + 3 (sizes) = 26 bytes after the
  // count; with exactly 26 the count is accepted and the columns are read (and found short).
  const Bytes payload = concat({{0x00, 0x08, 0x0A, 0xFF}, Bytes(24, 0)});
  Result<Message> decoded = decode(payload);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().to_string().find("truncated"), std::string::npos)
      << decoded.error().to_string();
}

TEST(EncodingTest, ValidKeysSplitAtCharacterBoundaries) {
  // "é" and "a" as two keys: boundaries fall between characters.
  const Bytes payload = {0x00, 0x02, 0x02, 0x01, 0xC3, 0xA9, 0x61, 0x0A,
                         0,    0,    0,    0,    0,    0x06, 0x03, 0x04};
  Result<Message> decoded = decode(payload);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  Manifest expected;
  expected.entries[ManifestPath{"\xC3\xA9"}] = ManifestEntry{Digest{}, 3};
  expected.entries[ManifestPath{"a"}] = ManifestEntry{Digest{}, 4};
  EXPECT_EQ(*decoded, Message(msg::CurrentManifest{expected}));
}

// Random messages of every variant, built to reach every packing kind, both offset forms,
// long lengths, multibyte text and large integers.
class MessageGenerator {
 public:
  // The same seed repeats the same messages with a given standard library. The engine's output is
  // fixed by the C++ standard but uniform_int_distribution's is not, so a failure may need the
  // same library to reproduce.
  explicit MessageGenerator(std::uint64_t seed) : rng_(seed) {}

  // `variant` is the message's wire index. The braced initializers evaluate their arguments left
  // to right, so the order of random draws is fixed; reordering fields or adding a draw changes
  // all later messages of a seed. The default case returns Error for 9 and anything above, so a
  // new variant needs a case of its own to be generated.
  Message next(std::size_t variant) {
    switch (variant) {
      case 0:
        return msg::CurrentManifest{manifest()};
      case 1:
        // Must come before u64(), which reads the range set here; both numbers of the message are
        // then drawn from the same range.
        pick_u64_range();
        return msg::PatchesReady{u64(), u64()};
      case 2:
        return msg::SendPatches{};
      case 3:
        return msg::AddPath{ManifestPath{text()}, bytes(), u8()};
      case 4:
        return msg::RmPath{ManifestPath{text()}, u8()};
      case 5:
        return msg::PatchPath{ManifestPath{text()},
                              Diff{coin() ? DiffKind::VcDiff : DiffKind::FullData, bytes()}, u8()};
      case 6:
        return msg::Done{u8(), digest()};
      case 7:
        return msg::Ping{};
      case 8:
        return msg::Pong{};
      default:
        return msg::Error{text()};
    }
  }

 private:
  // Gives a uniform value from 0 to n - 1; the distribution's bounds are inclusive, hence the
  // subtraction. n must be at least 1, as 0 would wrap and yield the full 64-bit range.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  bool coin() { return below(2) == 0; }
  std::uint8_t u8() { return static_cast<std::uint8_t>(below(256)); }

  // A value of the current range (see pick_u64_range).
  std::uint64_t u64() { return base_ + below(spread_); }

  // Values around a base of every width, so that plain and offset forms both come up.
  void pick_u64_range() {
    static constexpr std::uint64_t kBases[] = {
        0, 200, 60000, 1ull << 31, 1ull << 40, std::numeric_limits<std::uint64_t>::max() - 70000};
    static constexpr std::uint64_t kSpreads[] = {1, 3, 256, 65536};
    base_ = kBases[below(std::size(kBases))];
    spread_ = kSpreads[below(std::size(kSpreads))];
    // The 2^33 spread makes values too far apart for 4-byte differences. It is limited to the
    // bases below 2^40, since adding it to the highest base would wrap; that base leaves room for
    // 70000, enough for the largest listed spread of 65536.
    if (base_ < (1ull << 40) && coin()) spread_ = 1ull << 33;
  }

  std::vector<std::uint8_t> bytes() {
    // A range [low, low + spread] with spreads that select each packing kind.
    static constexpr unsigned kSpreads[] = {0, 1, 2, 3, 5, 15, 255};
    // A spread is the largest digit of a base: 0 and 1 fit base 2, then 2, 3, 5 and 15 fit bases
    // 3, 4, 6 and 16, and 255 needs raw bytes.
    const unsigned spread = kSpreads[below(std::size(kSpreads))];
    // Keeps low + spread within a byte: with spread 15, low is at most 240, and with 255 it is 0.
    // A low above zero is what makes the offset form worthwhile.
    const unsigned low = static_cast<unsigned>(below(256 - spread));
    // Lengths 0 to 11 cover empty data, columns without a header and both sides of the six-value
    // limit for offsets. About one in eight is 200 to 599 long, on both sides of the point where a
    // length no longer fits its single byte.
    std::size_t n = below(12);
    if (below(8) == 0) n = 200 + below(400);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(low + below(spread + 1));
    return out;
  }

  std::string text() {
    // The pieces are whole UTF-8 characters of one to four bytes, so any concatenation is valid
    // text. None is a digit, which manifest() relies on for unique keys.
    static constexpr const char* kPieces[] = {
        "a", "Z", "/", " ", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\n", "\\", "\""};
    std::size_t pieces = below(10);
    // At least 255 pieces means at least 255 bytes, which forces the long length form that starts
    // with 0xFF.
    if (below(6) == 0) pieces = 255 + below(300);
    std::string out;
    for (std::size_t i = 0; i < pieces; ++i) out += kPieces[below(std::size(kPieces))];
    return out;
  }

  Digest digest() {
    Digest d;
    const std::uint8_t low = coin() ? u8() : 0x40;
    // Half the digests repeat a single byte, which packs tightly; the others range from low to
    // 255. As low is at most 255, the spread is at least 1, as below() requires.
    const unsigned spread = coin() ? 1 : 256 - low;
    for (auto& b : d.bytes) b = static_cast<std::uint8_t>(low + below(spread));
    return d;
  }

  Manifest manifest() {
    Manifest m;
    std::size_t n = below(8);
    if (below(4) == 0) n = 100 + below(400);
    // Picked once per manifest so that all sizes share a base; choosing per entry would scatter
    // them and the offset forms would seldom come up.
    pick_u64_range();
    for (std::size_t i = 0; i < n; ++i) {
      // The index suffix keeps keys distinct even when text() repeats or is empty: no text piece
      // contains a digit, so the trailing digits are exactly i. Without it, entries could
      // overwrite each other and the manifest would come out smaller than n.
      m.entries[ManifestPath{text() + std::to_string(i)}] = ManifestEntry{digest(), u64()};
    }
    return m;
  }

  std::mt19937_64 rng_;
  // Range used by u64(). Until pick_u64_range() runs, these defaults make it return 0 every time.
  std::uint64_t base_ = 0;
  std::uint64_t spread_ = 1;
};

TEST(EncodingTest, RandomMessagesRoundTrip) {
  MessageGenerator gen(20240611);
  // One encoder and decoder for everything: their reused buffers must not leak state from one
  // message into the next.
  MessageEncoder encoder;
  MessageDecoder decoder;
  for (int round = 0; round < 300; ++round) {
    for (std::size_t variant = 0; variant < kMessageVariantCount; ++variant) {
      const Message m = gen.next(variant);
      const auto encoded = encoder.encode(m);
      // Copied before the encoder is used again, so the comparison and the decode do not depend on
      // its reused buffer.
      const Bytes bytes(encoded.begin(), encoded.end());
      EXPECT_EQ(bytes, encode(m)) << "a reused encoder differs from a fresh one";
      Result<Message> decoded = decoder.decode(bytes);
      ASSERT_TRUE(decoded) << render_diagnostic(m) << ": " << decoded.error().to_string();
      ASSERT_EQ(*decoded, m) << render_diagnostic(m);
    }
  }
}

// Data that stands in the payload as it is comes out as a view of the payload when the caller
// keeps the payload alive; packed data, and data decoded without an owner, is a copy.
TEST(EncodingTest, RawDataSharesThePayloadItsOwnerKeeps) {
  Bytes raw(1000);
  // 37 is odd, so multiplying by it modulo 256 visits all 256 byte values in the first 256 steps.
  // The full range leaves no smaller base to pack into, which forces the raw form this test needs.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 37);
  const Bytes narrow(1000, 7);  // one value: packed, not raw
  struct Case {
    const char* name;
    Message message;
    bool owned;
    bool shares;
  };
  const Case cases[] = {
      {"raw AddPath", msg::AddPath{ManifestPath{"a"}, raw, 10}, true, true},
      {"raw PatchPath", msg::PatchPath{ManifestPath{"p"}, Diff{DiffKind::VcDiff, raw}, 20}, true,
       true},
      {"raw without an owner", msg::AddPath{ManifestPath{"a"}, raw, 10}, false, false},
      {"packed AddPath", msg::AddPath{ManifestPath{"a"}, narrow, 30}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = std::make_shared<Bytes>(encode(c.message));
    MessageDecoder decoder;
    // The temporary owner pointer is gone once this statement ends, so any reference still counted
    // afterwards besides `payload` is held by the result or the decoder.
    Result<Message> decoded = decoder.decode(
        *payload, c.owned ? std::shared_ptr<const void>(payload) : std::shared_ptr<const void>());
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.message);
    // Both branches are lvalues of the same type, so this binds to the data inside the message. A
    // copy here would defeat the address check below.
    const MessageData& data = std::holds_alternative<msg::AddPath>(*decoded)
                                  ? std::get<msg::AddPath>(*decoded).data
                                  : std::get<msg::PatchPath>(*decoded).diff.data;
    const std::uint8_t* begin = payload->data();
    const bool inside =
        data.data() >= begin && data.data() + data.size() <= begin + payload->size();
    EXPECT_EQ(inside, c.shares);
    // The message keeps the payload alive; nothing else does once the decode is over.
    EXPECT_EQ(payload.use_count(), c.shares ? 2 : 1);
    const Bytes copy(data.begin(), data.end());
    // Drops the local reference. Unshared payloads are freed here, so `begin` must not be used
    // after this point; shared ones live on through the message. `copy` is taken beforehand to
    // compare the data's content before and after.
    payload.reset();
    EXPECT_EQ(*decoded, c.message) << "the data went with the payload";
    EXPECT_EQ(Bytes(data.begin(), data.end()), copy);
  }
}

TEST(EncodingTest, RandomMessagesRejectTruncation) {
  MessageGenerator gen(7);
  MessageDecoder decoder;
  // Every prefix of every message is decoded, so the work grows roughly with the square of the
  // message length. Raising this count costs far more than in the round-trip test.
  for (int round = 0; round < 10; ++round) {
    for (std::size_t variant = 0; variant < kMessageVariantCount; ++variant) {
      const Bytes bytes = encode(gen.next(variant));
      for (std::size_t length = 0; length < bytes.size(); ++length) {
        // One decoder handles all prefixes, so a failed decode must not leave anything behind that
        // lets a later prefix through.
        ASSERT_FALSE(decoder.decode(std::span(bytes).first(length)))
            << "variant " << variant << " accepted the first " << length << " of " << bytes.size()
            << " bytes";
      }
    }
  }
}

}  // namespace
}  // namespace lumbrake
