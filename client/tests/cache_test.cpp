/*
 * Checks the launcher cache from its text form up to its file on disk. The encoder is compared
 * with exact text, the decoder is fed both accepted variants and a table of broken inputs, and the
 * two are joined in a round trip. The directory lookup is tested with injected sources, while
 * loading and saving run against a temporary directory reached through XDG_CACHE_HOME. One rule
 * runs through the tests: a decoded cache has firstrun false whatever the text says, so expected
 * values are adjusted before they are compared.
 */
#include "client/config/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "case_name.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_support/temp_dir.h"

namespace lumbrake::client {
namespace {

using lumbrake::test_support::TempDir;
using ::testing::HasSubstr;

// The exact text of a default cache. Both table headers are there although the tables are empty,
// since the decoder reports a missing field when either is absent.
constexpr std::string_view kFreshCache =
    "firstrun = true\n"
    "need_fullscan = true\n"
    "\n"
    "[self_update_data]\n"
    "\n"
    "[manifest]\n";

constexpr std::string_view kDigestA = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kDigestB = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";  // empty blob

// The parse result is unwrapped without a check, so pass only valid hex of 40 digits.
ManifestEntry entry(std::string_view hex, std::uint64_t size) {
  return ManifestEntry{.digest = Digest::from_hex(hex).value(), .size = size};
}

TEST(EncodeCacheTest, DefaultCacheHasBothTableHeaders) {
  EXPECT_EQ(encode_cache(default_cache()), kFreshCache);
}

TEST(EncodeCacheTest, WritesPresentValidatorsAndOneLinePerEntryInOrder) {
  LauncherCache cache{.self_update_data = {.etag = "\"abc\"",
                                           .content_length = std::nullopt,
                                           .last_modified = "Tue, 15 Dec 2026 02:47:00 GMT"},
                      .firstrun = false,
                      .manifest = {},
                      .need_fullscan = false};
  // The entries go in out of order on purpose. The expected text has them sorted by byte value,
  // which puts the uppercase "Data_01-x" before "bin/game.exe" and "zeta".
  cache.manifest.entries[ManifestPath{"zeta"}] = entry(kDigestA, 12);
  cache.manifest.entries[ManifestPath{"bin/game.exe"}] = entry(kDigestB, 0);
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so a size that
  // passed through floating point would come out as 9007199254740992.
  cache.manifest.entries[ManifestPath{"Data_01-x"}] = entry(kDigestA, 9007199254740993);
  // The unset content_length gives no line at all, not an empty string. "bin/game.exe" is quoted
  // because TOML allows neither '/' nor '.' in a single bare key, while '-' and '_' leave
  // "Data_01-x" bare.
  EXPECT_EQ(encode_cache(cache),
            "firstrun = false\n"
            "need_fullscan = false\n"
            "\n"
            "[self_update_data]\n"
            "etag = \"\\\"abc\\\"\"\n"
            "last_modified = \"Tue, 15 Dec 2026 02:47:00 GMT\"\n"
            "\n"
            "[manifest]\n"
            "Data_01-x = [\"0123456789abcdef0123456789abcdef01234567\", 9007199254740993]\n"
            "\"bin/game.exe\" = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 0]\n"
            "zeta = [\"0123456789abcdef0123456789abcdef01234567\", 12]\n");
}

TEST(CacheRoundTripTest, PathsThatAreNotBareKeysAreQuotedAndReadBack) {
  LauncherCache cache = default_cache();
  // Decoding gives firstrun false, so the default's true would make the final comparison fail.
  cache.firstrun = false;
  cache.self_update_data.content_length = "1234";
  // Each path tries another quoting rule: "a.b" written bare would be a dotted key and make nested
  // tables, the empty key is legal only in quotes, and the tab, newline and 0x7f need escapes in a
  // basic string. The last path uses only bare-key characters and must stay unquoted.
  for (std::string path : {"dir/file.txt", "a.b", "with space", "quote\"back\\slash",
                           "tab\tand\nnewline\x7f", "caf\xc3\xa9", "", "plain-_09AZ"}) {
    cache.manifest.entries[ManifestPath{path}] = entry(kDigestB, path.size());
  }
  const std::string text = encode_cache(cache);
  // The leading newline in these patterns ties the key to the start of a line, so "plain-_09AZ"
  // would not match if it were written in quotes.
  EXPECT_THAT(text, HasSubstr("\n\"dir/file.txt\" = ["));
  EXPECT_THAT(text, HasSubstr("\n\"quote\\\"back\\\\slash\" = ["));
  EXPECT_THAT(text, HasSubstr("\nplain-_09AZ = ["));
  Result<LauncherCache> back = decode_cache(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, cache);
}

// The text says firstrun = true and the result must still be false; need_fullscan, also true in
// the text, shows that the other flag is really read.
TEST(DecodeCacheTest, StoredFirstrunIsIgnored) {
  Result<LauncherCache> cache = decode_cache(kFreshCache);
  ASSERT_TRUE(cache.has_value());
  EXPECT_FALSE(cache->firstrun);
  EXPECT_TRUE(cache->need_fullscan);
  EXPECT_EQ(cache->self_update_data, SelfUpdateData{});
  EXPECT_TRUE(cache->manifest.entries.empty());
}

// Digests compare by value, so uppercase hex equals the lowercase constant. Unknown keys are tried
// both at the top level and inside self_update_data.
TEST(DecodeCacheTest, AcceptsUppercaseDigitsAndIgnoresUnknownKeys) {
  Result<LauncherCache> cache = decode_cache(
      "firstrun = false\nneed_fullscan = false\nextra = 1\n"
      "[self_update_data]\netag = \"x\"\nserver = \"y\"\n"
      "[manifest]\n\"a/b\" = [\"E69DE29BB2D1D6434B8B29AE775AD8C2E48C5391\", 7]\n");
  ASSERT_TRUE(cache.has_value()) << cache.error().to_string();
  EXPECT_EQ(cache->self_update_data.etag, "x");
  ASSERT_EQ(cache->manifest.entries.size(), 1u);
  EXPECT_EQ(cache->manifest.entries.at(ManifestPath{"a/b"}), entry(kDigestB, 7));
}

// Non-ASCII text is fine wherever TOML allows it: strings of every form, quoted keys and
// comments.
TEST(DecodeCacheTest, NonAsciiInStringsKeysAndComments) {
  // The text opens with a UTF-8 byte order mark, which has to be skipped for the first line to
  // parse.
  Result<LauncherCache> cache = decode_cache(
      "\xef\xbb\xbf# r\xc3\xa9sum\xc3\xa9\nfirstrun = false # \xc2\xa7\nneed_fullscan = false\n"
      "[self_update_data]\netag = \"\xc2\xa7\\\"\xc3\xa9\"\n"
      "content_length = '\xc3\xa9'\nlast_modified = \"\"\"\xc3\xa9\\\n  x\n\xc3\xa9\"\"\"\"\n"
      "[manifest]\n\"caf\xc3\xa9/\xd2\x84\" = ['e69de29bb2d1d6434b8b29ae775ad8c2e48c5391', 2]\n");
  ASSERT_TRUE(cache.has_value()) << cache.error().to_string();
  EXPECT_EQ(cache->self_update_data.etag, "\xc2\xa7\"\xc3\xa9");
  EXPECT_EQ(cache->self_update_data.content_length, "\xc3\xa9");
  // In the multi-line string the backslash at the line end swallows the newline and the indent, so
  // "x" follows the first letter directly. The next newline is kept. Of the four closing quotes
  // the first belongs to the value and the last three end the string.
  EXPECT_EQ(cache->self_update_data.last_modified, "\xc3\xa9x\n\xc3\xa9\"");
  EXPECT_EQ(cache->manifest.entries.count(ManifestPath{"caf\xc3\xa9/\xd2\x84"}), 1u);
}

// Manifest lines in other forms than the one encode_cache writes (spacing, quotes, comments,
// CR LF, underscores in numbers, tables after the manifest) are read like the written form.
TEST(DecodeCacheTest, EveryFormOfAManifestLineReadsTheSame) {
  const std::string head = "firstrun = false\nneed_fullscan = false\n\n[self_update_data]\n\n";
  const std::string written = head +
                              "[manifest]\n"
                              "\"dir/a b\" = [\"0123456789abcdef0123456789abcdef01234567\", 1200]\n"
                              "plain = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 0]\n";
  Result<LauncherCache> expected = decode_cache(written);
  ASSERT_TRUE(expected) << expected.error().to_string();
  ASSERT_EQ(expected->manifest.entries.size(), 2u);
  // The reference result is checked by value first; otherwise the loop below could pass by
  // comparing two results that are wrong in the same way.
  EXPECT_EQ(expected->manifest.entries.at(ManifestPath{"dir/a b"}), entry(kDigestA, 1200));
  EXPECT_EQ(expected->manifest.entries.at(ManifestPath{"plain"}), entry(kDigestB, 0));
  // In order: no spaces around '=' or after the comma; literal quotes with 1_200 for 1200; CR LF
  // line ends; and an escaped space in the key with further tables after the manifest. The head
  // keeps its LF ends throughout, so the third form also mixes line ends.
  for (const std::string manifest : {
           "[manifest]\n\"dir/a b\"=[\"0123456789abcdef0123456789abcdef01234567\",1200]\n"
           "plain = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 0]\n",
           "[manifest]\n'dir/a b' = ['0123456789abcdef0123456789abcdef01234567', 1_200]\n"
           "\"plain\" = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 0] # empty\n",
           "[manifest]\r\n\"dir/a b\" = [\"0123456789abcdef0123456789abcdef01234567\", 1200]\r\n"
           "plain = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 0]\r\n",
           "[manifest]\n\"dir/a\\u0020b\" = [\"0123456789abcdef0123456789abcdef01234567\", 1200]\n"
           "[other]\n[manifest.plain]\n",
       }) {
    SCOPED_TRACE(manifest);
    Result<LauncherCache> cache = decode_cache(head + manifest);
    // Only the last form contains "[other]". It must be refused as a whole, not read with `plain`
    // left out, and a failed result holds no cache to compare, hence the continue.
    if (manifest.find("[other]") != std::string::npos) {
      // `plain` as a table is not an entry.
      ASSERT_FALSE(cache);
      continue;
    }
    ASSERT_TRUE(cache) << cache.error().to_string();
    EXPECT_EQ(*cache, *expected);
  }
}

// The name becomes part of the googletest test name, so it must be unique within the list and made
// of letters, digits or underscores.
struct RejectCase {
  std::string name;
  std::string text;
  std::string message_part;  // expected in the message or among the causes
};

class DecodeCacheRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(DecodeCacheRejectTest, FailsWithTheReason) {
  Result<LauncherCache> cache = decode_cache(GetParam().text);
  ASSERT_FALSE(cache.has_value());
  // Matching against to_string rather than outermost lets the expected part stand in a cause
  // further down the chain.
  EXPECT_THAT(cache.error().to_string(), HasSubstr(GetParam().message_part));
}

std::string cache_with_entry(std::string_view value) {
  return "firstrun = false\nneed_fullscan = false\n\n[self_update_data]\n\n[manifest]\n"
         "\"a/b\" = " +
         std::string(value) + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Edges, DecodeCacheRejectTest,
    ::testing::Values(
        RejectCase{"NotToml", "firstrun = \n", "line 1"},
        RejectCase{"NonAsciiBareKey",
                   "firstrun = true\nneed_fullscan = true\n[self_update_data]\n[manifest]\n"
                   "caf\xc3\xa9 = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 1]\n",
                   "expected '=', saw '\xc3\xa9' (line 5, column 4)"},
        RejectCase{"NonAsciiAfterValue", "firstrun = true\xc2\xa7\n",
                   "expected value-terminator, saw '\xc2\xa7' (line 1, column 16)"},
        RejectCase{"NonAsciiEscapedInMultiLineString",
                   "firstrun = true\nneed_fullscan = true\n[self_update_data]\n"
                   "etag = \"\"\"\\\xc3\xa9\"\"\"\n[manifest]\n",
                   "unknown escape sequence '\\\xc3\xa9' (line 4, column 12)"},
        RejectCase{"NonAsciiAfterLineEndingBackslash",
                   "firstrun = true\nneed_fullscan = true\n[self_update_data]\n"
                   "etag = \"\"\"\\\n  \xc2\xa7\"\"\"\n[manifest]\n",
                   "non-ASCII character after a backslash in a multi-line string"},
        RejectCase{"NonAsciiAfterTwoLineEndingBackslashes",
                   "firstrun = true\nneed_fullscan = true\n[self_update_data]\n"
                   "etag = \"\"\"\\\n  \\\n  \xc3\xa9\"\"\"\n[manifest]\n",
                   "(line 6, column 3)"},
        RejectCase{"MissingManifest", "firstrun = true\nneed_fullscan = true\n[self_update_data]\n",
                   "missing field `manifest`"},
        RejectCase{"MissingSelfUpdateData", "firstrun = true\nneed_fullscan = true\n[manifest]\n",
                   "missing field `self_update_data`"},
        RejectCase{"MissingFirstrun", "need_fullscan = true\n[self_update_data]\n[manifest]\n",
                   "missing field `firstrun`"},
        RejectCase{"MissingNeedFullscan", "firstrun = true\n[self_update_data]\n[manifest]\n",
                   "missing field `need_fullscan`"},
        RejectCase{"EtagNotString",
                   "firstrun = true\nneed_fullscan = true\n[self_update_data]\netag = 5\n"
                   "[manifest]\n",
                   "invalid type for `etag`: found an integer, expected a string"},
        RejectCase{"Digest39Digits",
                   cache_with_entry("[\"e69de29bb2d1d6434b8b29ae775ad8c2e48c539\", 1]"),
                   "Invalid digest hex string"},
        RejectCase{"DigestNonHex",
                   cache_with_entry("[\"e69de29bb2d1d6434b8b29ae775ad8c2e48c539g\", 1]"),
                   "Invalid digest hex string"},
        RejectCase{"DigestWithoutSize",
                   cache_with_entry("[\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\"]"),
                   "invalid length 1, expected a tuple of size 2"},
        RejectCase{"EmptyEntry", cache_with_entry("[]"),
                   "invalid length 0, expected a tuple of size 2"},
        RejectCase{"ThreeElements",
                   cache_with_entry("[\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 1, 2]"),
                   "invalid length 3, expected a tuple of size 2"},
        RejectCase{"EntryNotArray",
                   cache_with_entry("\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\""),
                   "expected a tuple of size 2"},
        RejectCase{"NegativeSize",
                   cache_with_entry("[\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", -1]"),
                   "size -1 is negative"},
        RejectCase{"KeyTwice",
                   cache_with_entry("[\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 1]\n"
                                    "\"a/b\" = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 2]"),
                   "(line 8, column 9)"},
        RejectCase{"BareAndQuotedKeyTwice",
                   "firstrun = true\nneed_fullscan = true\n[self_update_data]\n[manifest]\n"
                   "ab = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 1]\n"
                   "\"ab\" = [\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 1]\n",
                   "cannot redefine existing array"},
        RejectCase{"SizeBeyond63Bits",
                   cache_with_entry("[\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", "
                                    "9223372036854775808]"),
                   "is not representable in 64 bits (line 7"},
        RejectCase{"SizeWithLeadingZero",
                   cache_with_entry("[\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", 01]"),
                   "leading zero"},
        RejectCase{"SizeAsString",
                   cache_with_entry("[\"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\", \"1\"]"),
                   "expected a non-negative integer size"}),
    test_support::CaseName());

// The three sources in the order they are tried. An unset optional means the source gives nothing,
// which is tested apart from an empty string.
struct DirCase {
  std::string name;
  std::optional<std::string> xdg_cache_home;
  std::optional<std::string> home;
  std::optional<std::string> user_database_home;
  std::string expected;  // empty: no cache dir
};

class CacheDirTest : public ::testing::TestWithParam<DirCase> {};

TEST_P(CacheDirTest, FollowsTheLookupOrder) {
  const DirCase& c = GetParam();
  // The user database is passed as a callback, so the test supplies its answer and the real one is
  // not consulted. Capturing `c` by reference is fine because it refers to the test parameter,
  // which outlives the call.
  const CacheDirSources sources{
      .xdg_cache_home = c.xdg_cache_home,
      .home = c.home,
      .user_database_home = [&c] { return c.user_database_home; },
  };
  Result<std::filesystem::path> dir = cache_dir(sources);
  if (c.expected.empty()) {
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().outermost(), "EA038: No cache dir on this system");
    // Having no directory is an error in its own right, with no underlying cause attached.
    EXPECT_TRUE(dir.error().causes().empty());
  } else {
    ASSERT_TRUE(dir.has_value()) << dir.error().to_string();
    EXPECT_EQ(dir->string(), c.expected);
  }
}

// An absolute XDG path wins and gets only "lumbrake" appended; the two home directories get
// ".cache/lumbrake". A relative or empty XDG value is passed over, as is an empty HOME:
// "rel/cache" with HOME "/home/u" gives "/home/u/.cache/lumbrake". In OnlyRelativeXdg no source is
// usable, so the lookup fails although two of them are set.
INSTANTIATE_TEST_SUITE_P(
    Sources, CacheDirTest,
    ::testing::Values(
        DirCase{"XdgAbsolute", "/x/cache", "/home/u", "/pw", "/x/cache/lumbrake"},
        DirCase{"XdgRelativeIgnored", "rel/cache", "/home/u", "/pw", "/home/u/.cache/lumbrake"},
        DirCase{"XdgEmptyIgnored", "", "/home/u", "/pw", "/home/u/.cache/lumbrake"},
        DirCase{"HomeWhenNoXdg", std::nullopt, "/home/u", "/pw", "/home/u/.cache/lumbrake"},
        DirCase{"HomeEmptyUsesUserDatabase", std::nullopt, "", "/pw", "/pw/.cache/lumbrake"},
        DirCase{"HomeUnsetUsesUserDatabase", std::nullopt, std::nullopt, "/pw",
                "/pw/.cache/lumbrake"},
        DirCase{"NothingAtAll", std::nullopt, std::nullopt, std::nullopt, ""},
        DirCase{"OnlyRelativeXdg", "rel", "", std::nullopt, ""}),
    test_support::CaseName());

// load_or_create_cache reads the process environment; these tests point XDG_CACHE_HOME at
// a temporary directory and restore it afterwards.
class LoadOrCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive a change to the environment.
    if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_ = old;
    // The final 1 makes setenv replace an existing value; with 0 a test could read and write the
    // user's real cache.
    setenv("XDG_CACHE_HOME", root_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("XDG_CACHE_HOME", saved_->c_str(), 1);
    } else {
      // A variable that was unset before is removed again, not set to an empty string, so later
      // tests see the same environment.
      unsetenv("XDG_CACHE_HOME");
    }
  }
  // Must match the path the lookup builds from an absolute XDG_CACHE_HOME.
  std::filesystem::path file() const { return root_ / "lumbrake" / "cache.toml"; }

  TempDir root_;
  std::optional<std::string> saved_;
};

// The first call writes the default and returns it with firstrun true. The second finds the file
// and returns false, although the stored text still says true.
TEST_F(LoadOrCreateTest, CreatesTheDefaultThenLoadsItAsNotFirstRun) {
  Result<LauncherCache> first = load_or_create_cache();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(first->firstrun);
  EXPECT_TRUE(first->need_fullscan);
  EXPECT_EQ(lumbrake::test_support::read_file(file()), kFreshCache);

  Result<LauncherCache> second = load_or_create_cache();
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_FALSE(second->firstrun);
  EXPECT_TRUE(second->need_fullscan);
  // Loading must not rewrite the file, so its bytes are the same after the second call.
  EXPECT_EQ(lumbrake::test_support::read_file(file()), kFreshCache);
}

TEST_F(LoadOrCreateTest, SaveThenLoadKeepsTheRecord) {
  // This load is needed for its side effect: it creates the directory, which save_cache does not
  // do.
  ASSERT_TRUE(load_or_create_cache().has_value());
  LauncherCache cache = default_cache();
  cache.need_fullscan = false;
  // A weak validator contains quotes, so it also takes the escaping through the file and back.
  cache.self_update_data.etag = "W/\"1\"";
  cache.manifest.entries[ManifestPath{"dir/file.txt"}] = entry(kDigestA, 3);
  ASSERT_TRUE(save_cache(cache).has_value());
  Result<LauncherCache> loaded = load_or_create_cache();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  // The record was saved with the default's firstrun true, but loading reports false, so the
  // expected value changes only after the save.
  cache.firstrun = false;
  EXPECT_EQ(*loaded, cache);
}

// With no load beforehand the "lumbrake" directory does not exist, and the save fails with ENOENT,
// error 2 on Linux.
TEST_F(LoadOrCreateTest, SaveDoesNotCreateTheDirectory) {
  Status saved = save_cache(default_cache());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().outermost(), "No such file or directory (os error 2)");
}

TEST_F(LoadOrCreateTest, AFileOverTheLimitIsRefusedAndLeftAsItIs) {
  ASSERT_TRUE(load_or_create_cache().has_value());
  // A sparse file: its size says too large without taking the disk space.
  std::filesystem::resize_file(file(), kMaxCacheFileSize + 1);
  Result<LauncherCache> loaded = load_or_create_cache();
  ASSERT_FALSE(loaded.has_value());
  // 1073741824 is 1024 * 1024 * 1024, or 1 GiB; the file is one byte over it.
  EXPECT_EQ(loaded.error().to_string(), file().string() + " is larger than 1073741824 bytes");
  // The size is read again to show that the refused file was neither truncated nor replaced by a
  // default cache.
  EXPECT_EQ(std::filesystem::file_size(file()), kMaxCacheFileSize + 1);
}

}  // namespace
}  // namespace lumbrake::client
