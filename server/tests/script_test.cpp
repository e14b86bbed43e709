// The script language: every instruction in the forms it takes, comments and blank lines, and
// each kind of bad line refused with what is wrong and where.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/script.h"

namespace lumbrake::server::script {
namespace {

using namespace std::chrono_literals;

TEST(ScriptLine, ReadsEachInstruction) {
  const struct {
    std::string line;
    Instruction instruction;
  } cases[] = {
      {"send 0106050607", Send{{0x01, 0x06, 0x05, 0x06, 0x07}}},
      {"send 01 00 00 00 00 00 00 00 07", Send{{1, 0, 0, 0, 0, 0, 0, 0, 7}}},
      {"send AbCd", Send{{0xab, 0xcd}}},
      {"raw 0500000000000000\t01", Raw{{5, 0, 0, 0, 0, 0, 0, 0, 1}}},
      {"expect 02", Expect{Bytes{0x02}}},
      {"expect any", Expect{std::nullopt}},
      {"sleep 0", Sleep{0ms}},
      {"sleep 3600000", Sleep{3600000ms}},
      {"finish", Finish{}},
      {"reset 42", Reset{42}},
      {"reset 4611686018427387903", Reset{kMaxErrorCode}},
      {"close 7 going away now", Close{7, "going away now"}},
      {"close 0", Close{0, ""}},
      {"close 3   spaced  out  \t", Close{3, "spaced  out"}},
      {"wait-close", WaitClose{}},
      {"  \tfinish  ", Finish{}},
      {"finish\r", Finish{}},
      {"send 02 # SendPatches", Send{{0x02}}},
      {"close 5 bye # the reason ends at the comment", Close{5, "bye"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_line(c.line);
    ASSERT_TRUE(parsed) << c.line << ": " << parsed.error().to_string();
    ASSERT_TRUE(parsed->has_value()) << c.line;
    EXPECT_EQ(**parsed, c.instruction) << c.line;
  }
}

TEST(ScriptLine, SkipsBlankAndCommentLines) {
  for (const char* line : {"", "   ", "\t", "\r", "# a comment", "   # indented comment"}) {
    auto parsed = parse_line(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_FALSE(parsed->has_value()) << line;
  }
}

TEST(ScriptLine, RefusesBadLinesSayingWhatIsWrong) {
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"jump 3", "unknown instruction \"jump\""},
      {"Send 02", "unknown instruction \"Send\""},
      {"send", "send needs HEX"},
      {"send # nothing", "send needs HEX"},
      {"raw", "raw needs HEX"},
      {"send 0", "bad HEX \"0\": odd number of hex digits"},
      {"send 01 2", "bad HEX \"2\": odd number of hex digits"},
      {"raw 0x01", "bad HEX \"0x01\": 'x' is not a hex digit"},
      {"send zz", "bad HEX \"zz\": 'z' is not a hex digit"},
      {"expect", "expect needs HEX or \"any\""},
      {"expect anything", "bad HEX \"anything\": 'n' is not a hex digit"},
      {"expect 07",
       "a Ping is answered, never expected: use wait-close or expect the frame after it"},
      {"sleep", "sleep needs MS"},
      {"sleep -1", "MS must be a decimal number from 0 to 3600000, not \"-1\""},
      {"sleep 3600001", "MS must be a decimal number from 0 to 3600000, not \"3600001\""},
      {"sleep 1.5", "MS must be a decimal number from 0 to 3600000, not \"1.5\""},
      {"sleep 10 20", "sleep MS takes no argument"},
      {"finish now", "finish takes no argument"},
      {"wait-close 0", "wait-close takes no argument"},
      {"reset", "reset needs CODE"},
      {"reset 4611686018427387904",
       "CODE must be a decimal number from 0 to 4611686018427387903, not "
       "\"4611686018427387904\""},
      {"reset 99999999999999999999999",
       "CODE must be a decimal number from 0 to 4611686018427387903, not "
       "\"99999999999999999999999\""},
      {"reset 1 2", "reset CODE takes no argument"},
      {"close", "close needs CODE and REASON"},
      {"close done 0", "CODE must be a decimal number from 0 to 4611686018427387903, not \"done\""},
      {"close 1 " + std::string(1025, 'r'), "REASON is longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_line(c.line);
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_EQ(parsed.error().to_string(), c.message) << c.line;
  }
}

TEST(Script, NumbersTheStepsByTheirLines) {
  const std::string text =
      "# greet the client\n"
      "expect any\n"
      "\n"
      "send 0106050607   # PatchesReady 5 of 7\r\n"
      "sleep 10\n"
      "wait-close";  // no line break at the end
  auto script = parse_script(text);
  ASSERT_TRUE(script) << script.error().to_string();
  const Script expected = {
      {2, Expect{std::nullopt}},
      {4, Send{{0x01, 0x06, 0x05, 0x06, 0x07}}},
      {5, Sleep{10ms}},
      {6, WaitClose{}},
  };
  EXPECT_EQ(*script, expected);
  auto empty = parse_script("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Script, NamesTheFirstBadLine) {
  auto script = parse_script("send 02\n\n# fine so far\nsleep soon\nfinish later\n");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().to_string(),
            "line 4: MS must be a decimal number from 0 to 3600000, not \"soon\"");
}

TEST(Ping, OnlyThePingPayloadIsAPing) {
  EXPECT_TRUE(is_ping(Bytes{0x07}));
  for (const Bytes& other : {Bytes{}, Bytes{0x08}, Bytes{0x02}, Bytes{0x07, 0x00}}) {
    EXPECT_FALSE(is_ping(other));
  }
}

}  // namespace
}  // namespace lumbrake::server::script
