#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrake {
namespace {

Digest digest_of(std::uint8_t first, std::uint8_t rest) {
  Digest d;
  d.bytes.fill(rest);
  d.bytes[0] = first;
  return d;
}

std::string digest_text(std::uint8_t first, std::uint8_t rest) {
  std::string text = "Digest([" + std::to_string(first);
  for (int i = 1; i < 20; ++i) text += ", " + std::to_string(rest);
  return text + "])";
}

struct RenderCase {
  const char* name;
  Message message;
  std::string expected;
};

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, MatchesDiagnosticForm) {
  EXPECT_EQ(render_diagnostic(GetParam().message), GetParam().expected);
}

Manifest two_entries() {
  Manifest m;
  m.entries[ManifestPath{"b/c.txt"}] = ManifestEntry{digest_of(0, 1), 5};
  m.entries[ManifestPath{"a"}] = ManifestEntry{digest_of(255, 0), 18446744073709551615u};
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    EveryVariant, RenderTest,
    ::testing::Values(
        RenderCase{"EmptyManifest", msg::CurrentManifest{}, "CurrentManifest(Manifest({}))"},
        RenderCase{"ManifestInKeyOrder", msg::CurrentManifest{two_entries()},
                   "CurrentManifest(Manifest({ManifestPath(\"a\"): (" + digest_text(255, 0) +
                       ", 18446744073709551615), ManifestPath(\"b/c.txt\"): (" + digest_text(0, 1) +
                       ", 5)}))"},
        RenderCase{"PatchesReady", msg::PatchesReady{5, 7}, "PatchesReady(5, 7)"},
        RenderCase{"SendPatches", msg::SendPatches{}, "SendPatches"},
        RenderCase{"AddPath", msg::AddPath{ManifestPath{"x/y"}, {1, 2, 3}, 100},
                   "AddPath(ManifestPath(\"x/y\"), [1, 2, 3], 100)"},
        RenderCase{"AddPathEmptyData", msg::AddPath{ManifestPath{""}, {}, 0},
                   "AddPath(ManifestPath(\"\"), [], 0)"},
        RenderCase{"RmPath", msg::RmPath{ManifestPath{"a"}, 50}, "RmPath(ManifestPath(\"a\"), 50)"},
        RenderCase{"PatchPathVcDiff",
                   msg::PatchPath{ManifestPath{"a"}, Diff{DiffKind::VcDiff, {1, 2}}, 7},
                   "PatchPath(ManifestPath(\"a\"), Diff { kind: VcDiff, data: [1, 2] }, 7)"},
        RenderCase{"PatchPathFullData",
                   msg::PatchPath{ManifestPath{"a"}, Diff{DiffKind::FullData, {}}, 0},
                   "PatchPath(ManifestPath(\"a\"), Diff { kind: FullData, data: [] }, 0)"},
        RenderCase{"Done", msg::Done{100, digest_of(0, 0)}, "Done(100, " + digest_text(0, 0) + ")"},
        RenderCase{"Ping", msg::Ping{}, "Ping"}, RenderCase{"Pong", msg::Pong{}, "Pong"},
        RenderCase{"Error", msg::Error{"Unrecognized message"}, "Error(\"Unrecognized message\")"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct EscapeCase {
  const char* name;
  std::string text;
  std::string quoted;  // how the text appears inside the rendering
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, QuotesText) {
  EXPECT_EQ(render_diagnostic(msg::Error{GetParam().text}), "Error(" + GetParam().quoted + ")");
  // Paths are quoted by the same rule.
  EXPECT_EQ(render_diagnostic(msg::RmPath{ManifestPath{GetParam().text}, 1}),
            "RmPath(ManifestPath(" + GetParam().quoted + "), 1)");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeTest,
    ::testing::Values(
        EscapeCase{"QuoteAndBackslash", "say \"hi\" C:\\x", R"("say \"hi\" C:\\x")"},
        EscapeCase{"NamedControls", "a\nb\tc\rd", R"("a\nb\tc\rd")"},
        EscapeCase{"Nul", std::string("a\0b", 3), R"("a\0b")"},
        EscapeCase{"OtherControls", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        EscapeCase{"C1Control", "\xc2\x85", R"("\u{85}")"},
        EscapeCase{"PrintableUnicodeKept", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
                   "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
        EscapeCase{"SingleQuoteKept", "it's", R"("it's")"},
        EscapeCase{"InvalidUtf8Replaced", "a\xff\xe4\xb8z", "\"a\xef\xbf\xbd\xef\xbf\xbdz\""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MessageTest, VariantIndicesAreTheWireOrder) {
  EXPECT_EQ(Message(msg::CurrentManifest{}).index(), 0u);
  EXPECT_EQ(Message(msg::PatchesReady{}).index(), 1u);
  EXPECT_EQ(Message(msg::SendPatches{}).index(), 2u);
  EXPECT_EQ(Message(msg::AddPath{}).index(), 3u);
  EXPECT_EQ(Message(msg::RmPath{}).index(), 4u);
  EXPECT_EQ(Message(msg::PatchPath{}).index(), 5u);
  EXPECT_EQ(Message(msg::Done{}).index(), 6u);
  EXPECT_EQ(Message(msg::Ping{}).index(), 7u);
  EXPECT_EQ(Message(msg::Pong{}).index(), 8u);
  EXPECT_EQ(Message(msg::Error{}).index(), 9u);
}

}  // namespace
}  // namespace lumbrake
