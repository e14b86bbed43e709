/*
 * Holds the table of error codes against the list of assigned numbers, the exact texts and the
 * README. Codes come in two kinds: a message code starts an error with its own text, while a
 * context code is wrapped around an existing error. The tests walk the table itself where they
 * can, so a new row is checked without being named here.
 */
#include "client/error_codes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "test_support/temp_dir.h"

namespace lumbrake::client {
namespace {

TEST(ErrorCodeTableTest, HoldsEveryAssignedCodeOnceAndEa038Twice) {
  // A multiset keeps repeats, so a code entered twice by mistake shows up. The numbers 1 to 49
  // without three gaps give 46 codes, and the second EA038 makes 47 rows.
  std::multiset<std::string> codes;
  for (const CodeInfo& row : code_table()) codes.emplace(row.code);
  std::multiset<std::string> expected;
  for (int n = 1; n <= 49; ++n) {
    if (n == 13 || n == 25 || n == 41) continue;  // not assigned
    expected.insert(fmt::format("EA{:03}", n));
  }
  expected.insert("EA038");
  EXPECT_EQ(codes, expected);
}

// Two handles share one printed code but differ in kind, so code must tell them apart by handle
// and not by text.
TEST(ErrorCodeTableTest, Ea038IsBothTheCacheDirMessageAndThePingContext) {
  EXPECT_EQ(code_info(Code::kEA038NoCacheDir).kind, CodeKind::kMessage);
  EXPECT_EQ(coded_message(Code::kEA038NoCacheDir).outermost(),
            "EA038: No cache dir on this system");
  EXPECT_EQ(code_info(Code::kEA038Ping).kind, CodeKind::kContext);
  EXPECT_EQ(context_of(Code::kEA038Ping), "EA038");
}

struct TextCase {
  Code code;
  std::string text;
};

class MessageTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(MessageTextTest, MessageErrorsCarryTheirFullText) {
  const ErrorChain error = coded_message(GetParam().code);
  EXPECT_EQ(error.outermost(), GetParam().text);
  // A message code is the root of its chain, with no cause beneath it.
  EXPECT_TRUE(error.causes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MessageTextTest,
    ::testing::Values(
        TextCase{Code::kEA002, "EA002: -c is a required option."},
        TextCase{Code::kEA004, "EA004: Config file exists. Refusing to initialize over top of it."},
        TextCase{Code::kEA031, "EA031: Patching a non-file is not supported."},
        TextCase{Code::kEA035,
                 "EA035: Patching complete, but final hash does not match!!! This is a bug."},
        TextCase{Code::kEA038NoCacheDir, "EA038: No cache dir on this system"}));

TEST(ErrorCodeTableTest, Ea001CarriesTheParserMessage) {
  // The second argument is the variable part, placed after the code and a colon.
  EXPECT_EQ(coded_message(Code::kEA001, "Unrecognized option: 'x'").outermost(),
            "EA001: Unrecognized option: 'x'");
}

TEST(ErrorCodeTableTest, ContextsAreBareCodesExceptEa011AndEa016) {
  for (const CodeInfo& row : code_table()) {
    if (row.kind != CodeKind::kContext) continue;
    if (row.handle == Code::kEA011) {
      EXPECT_EQ(context_of(row.handle), "EA011: Failed to connect to server.");
    } else if (row.handle == Code::kEA016) {
      EXPECT_EQ(context_of(row.handle), "EA016: Server disconnected.");
    } else {
      EXPECT_EQ(context_of(row.handle), row.code);
    }
  }
  const ErrorChain wrapped =
      ErrorChain::message("DNS lookup failure.").context(context_of(Code::kEA011));
  // The short form shows the outermost layer and a newline; the DNS cause stays in the chain but
  // is not printed.
  EXPECT_EQ(wrapped.short_form(), "EA011: Failed to connect to server.\n");
}

// The README's error-code table has one row per code, starting "| EA0nn |".
TEST(ErrorCodeTableTest, ReadmeDocumentsEveryCode) {
  const std::string readme = lumbrake::test_support::read_file(LUMBRAKE_SOURCE_DIR "/README.md");
  // Collected first and checked at the end, so one run names all the codes the README lacks.
  std::vector<std::string_view> missing;
  for (const CodeInfo& row : code_table()) {
    // The bars belong to the search text, so a code mentioned in running prose does not count as
    // documented.
    if (readme.find(fmt::format("| {} |", row.code)) == std::string::npos) {
      missing.push_back(row.code);
    }
  }
  EXPECT_THAT(missing, ::testing::IsEmpty());
}

}  // namespace
}  // namespace lumbrake::client
