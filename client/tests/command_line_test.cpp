/*
 * Checks how command-line words become an Invocation, which message each malformed line gives, and
 * how the usage text is laid out. The accept and reject tables both put a program name in front of
 * the case's words and call the same parser; one compares the whole result, the other the exact
 * outer message. The layout tests use the real option table through usage_message and a small
 * table of their own through format_usage.
 */
#include "client/main/command_line.h"

#include <gtest/gtest.h>

#include "case_name.h"

#include <string>
#include <vector>

#include "client/main/option_parser.h"
#include "usage_text.h"

namespace lumbrake::client {
namespace {

struct AcceptCase {
  std::string name;
  std::vector<std::string> args;  // after the program name
  // Cases leave the program name out; the test fills it in before comparing.
  Invocation expected;            // program is always "prog"
};

class AcceptTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptTest, ParsesTheInvocation) {
  std::vector<std::string> words = {"prog"};
  words.insert(words.end(), GetParam().args.begin(), GetParam().args.end());
  Result<Invocation> parsed = parse_command_line(words);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  // The parameter is const, so a copy is made to set the program name on.
  Invocation expected = GetParam().expected;
  expected.program = "prog";
  EXPECT_EQ(*parsed, expected);
}

// Leaves every other field at its default. An empty path still counts as given, which keeps
// `--config=` apart from no option at all.
Invocation with_config(std::string path) {
  Invocation i;
  i.config_path = std::move(path);
  return i;
}

// The four booleans are positional, in the order init, no_update, help, scan. For example,
// (nullopt, false, true, false, true) is what "-ns" must give.
Invocation flags(std::optional<std::string> config, bool init, bool no_update, bool help, bool scan,
                 std::vector<std::string> free = {}) {
  return Invocation{.program = "",
                    .config_path = std::move(config),
                    .init = init,
                    .no_update = no_update,
                    .help = help,
                    .scan = scan,
                    .free_arguments = std::move(free)};
}

// In a group, 'c' takes the rest of the word as its value, or the next word if nothing is left:
// "-icx" gives "x", and so does "-nsc" followed by "x". A long option splits at its first '=', so
// "--config=a=b.toml" keeps "a=b.toml". The word after "-c" is taken as it is, even "--" or "-n".
// A lone "-" is a free argument. No words at all still parse, so a missing config is not an error
// at this level.
INSTANTIATE_TEST_SUITE_P(
    Conventions, AcceptTest,
    ::testing::Values(
        AcceptCase{"Nothing", {}, Invocation{}},
        AcceptCase{"ShortNextWord", {"-c", "a.toml"}, with_config("a.toml")},
        AcceptCase{"ShortAttached", {"-ca.toml"}, with_config("a.toml")},
        AcceptCase{"LongNextWord", {"--config", "a.toml"}, with_config("a.toml")},
        AcceptCase{"LongEquals", {"--config=a=b.toml"}, with_config("a=b.toml")},
        AcceptCase{"LongEqualsEmpty", {"--config="}, with_config("")},
        AcceptCase{"ValueMayStartWithDash", {"-c", "-n"}, with_config("-n")},
        AcceptCase{"ValueMayBeDoubleDash", {"-c", "--"}, with_config("--")},
        AcceptCase{"GroupedFlags", {"-ns"}, flags(std::nullopt, false, true, false, true)},
        AcceptCase{"GroupEndsWithValue", {"-nsc", "x"}, flags("x", false, true, false, true)},
        AcceptCase{"GroupWithAttachedValue", {"-icx"}, flags("x", true, false, false, false)},
        AcceptCase{"AllLongFlags",
                   {"--init", "--help", "--scan"},
                   flags(std::nullopt, true, false, true, true)},
        AcceptCase{"FreeArgumentsAnywhere",
                   {"one", "-c", "x", "two", "-", "-n"},
                   flags("x", false, true, false, false, {"one", "two", "-"})},
        AcceptCase{"DoubleDashEndsOptions",
                   {"-c", "x", "--", "-n", "--init", "-c"},
                   flags("x", false, false, false, false, {"-n", "--init", "-c"})}),
    test_support::CaseName());

struct RejectCase {
  std::string name;
  std::vector<std::string> args;
  std::string message;
};

class RejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, RejectsWithTheParserMessage) {
  std::vector<std::string> words = {"prog"};
  words.insert(words.end(), GetParam().args.begin(), GetParam().args.end());
  Result<Invocation> parsed = parse_command_line(words);
  ASSERT_FALSE(parsed.has_value());
  // The whole message is compared, not a part of it, so any change of wording shows up here.
  EXPECT_EQ(parsed.error().outermost(), GetParam().message);
  EXPECT_TRUE(parsed.error().causes().empty());
}

// Messages name the option as it was written at the point of failure: "-h --help" complains about
// 'help', "-c a --config=b" about 'config'. In "-nq" only 'q' is named, since 'n' is valid. A
// short option outside ASCII is reported as a whole character, not as its first byte. "--scan=" is
// refused because an empty value is still a value.
INSTANTIATE_TEST_SUITE_P(
    Messages, RejectTest,
    ::testing::Values(
        RejectCase{"UnknownShort", {"-c", "a", "-x"}, "Unrecognized option: 'x'"},
        RejectCase{"UnknownInGroup", {"-nq"}, "Unrecognized option: 'q'"},
        RejectCase{"UnknownNonAsciiShort", {"-\xc3\xa9"}, "Unrecognized option: '\xc3\xa9'"},
        RejectCase{"UnknownLong", {"--verbose"}, "Unrecognized option: 'verbose'"},
        RejectCase{"UnknownLongWithValue", {"--mode=fast"}, "Unrecognized option: 'mode'"},
        RejectCase{"NoLongFormForN", {"--n"}, "Unrecognized option: 'n'"},
        RejectCase{"ShortValueMissing", {"-c"}, "Argument to option 'c' missing"},
        RejectCase{"GroupValueMissing", {"-nc"}, "Argument to option 'c' missing"},
        RejectCase{"LongValueMissing", {"-n", "--config"}, "Argument to option 'config' missing"},
        RejectCase{
            "ValueOnLongFlag", {"-c", "a", "--init=x"}, "Option 'init' does not take an argument"},
        RejectCase{"EmptyValueOnLongFlag", {"--scan="}, "Option 'scan' does not take an argument"},
        RejectCase{"ConfigTwice", {"-c", "a", "-c", "b"}, "Option 'c' given more than once"},
        RejectCase{
            "ConfigTwiceLong", {"-c", "a", "--config=b"}, "Option 'config' given more than once"},
        RejectCase{"ScanTwice", {"-c", "a", "-s", "-s"}, "Option 's' given more than once"},
        RejectCase{"ScanTwiceInGroup", {"-ss"}, "Option 's' given more than once"},
        RejectCase{"HelpTwiceMixedForms", {"-h", "--help"}, "Option 'help' given more than once"}),
    test_support::CaseName());

TEST(UsageTest, MatchesTheDocumentedTextByteForByte) {
  EXPECT_EQ(usage_message("lumbrake-client"), test_support::kUsageForLumbrakeClient);
}

TEST(UsageTest, ProgramNameIsUsedUnchanged) {
  const std::string usage = usage_message("/opt/x y/lumbrake-client");
  // Only the first line is compared. The space in the path is neither quoted nor escaped.
  EXPECT_EQ(usage.substr(0, usage.find('\n')), "Usage: /opt/x y/lumbrake-client -c <configfile>");
}

// Entries of another table: a prefix of exactly 23 characters still fits, one of 24 moves
// the description to the next line, and a description over 54 characters wraps.
TEST(UsageTest, PadsWrapsAndBreaksLongPrefixes) {
  // The length of a prefix is 4 for the indent, 4 for "-a, ", 2 for the dashes, the name, and 1
  // for the space: 13 letters make 24, 12 make 23.
  constexpr OptionDef kTable[] = {
      {'a', "abcdefghijklm", "", false, "fits"},  // "    -a, --abcdefghijklm " = 24
      {'b', "abcdefghijkl", "", false, "fits"},   // 23 with its trailing space
      {'d', "", "VALUE", true, "one two three four five six seven eight nine ten eleven twelve"},
  };
  // Descriptions start after 24 characters. The words "one" to "ten" take 48 characters, and "
  // eleven" would make 55, over the limit of 54, so the line breaks there. The prefix that is too
  // long keeps its trailing space before the newline.
  EXPECT_EQ(format_usage("Brief", kTable),
            "Brief\n"
            "\n"
            "Options:\n"
            "    -a, --abcdefghijklm \n"
            "                        fits\n"
            "    -b, --abcdefghijkl  fits\n"
            "    -d VALUE            one two three four five six seven eight nine ten\n"
            "                        eleven twelve\n");
}

}  // namespace
}  // namespace lumbrake::client
