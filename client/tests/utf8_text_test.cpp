#include "client/utf8_text.h"

#include <gtest/gtest.h>

#include "case_name.h"

#include <string>

namespace lumbrake::client {
namespace {

struct Utf8Case {
  std::string name;
  std::string bytes;
  bool valid;
  std::string escaped;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidatesAndEscapes) {
  EXPECT_EQ(is_utf8_text(GetParam().bytes), GetParam().valid);
  EXPECT_EQ(escape_for_display(GetParam().bytes), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Test,
    ::testing::Values(Utf8Case{"Empty", "", true, ""},
                      Utf8Case{"Ascii", "-c path", true, "-c path"},
                      Utf8Case{"TwoBytes", "\xc3\xa9", true, "\xc3\xa9"},
                      Utf8Case{"ThreeBytes", "\xe2\x82\xac", true, "\xe2\x82\xac"},
                      Utf8Case{"FourBytesMax", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
                      Utf8Case{"ControlCharIsValidButEscaped", "a\nb", true, "a\\x0ab"},
                      Utf8Case{"EscapeSequenceAndDel", "\x1b[2J\x7f", true, "\\x1b[2J\\x7f"},
                      Utf8Case{"C1ControlsEscaped",
                               "\xc2\x9b"
                               "1m\xc2\x80\xc2\x9f",
                               true,
                               "\\xc2\\x9b"
                               "1m\\xc2\\x80\\xc2\\x9f"},
                      Utf8Case{"FirstAfterC1Kept", "\xc2\xa0\xc3\xa9", true, "\xc2\xa0\xc3\xa9"},
                      Utf8Case{"Latin1Byte", "caf\xe9", false, "caf\\xe9"},
                      Utf8Case{"LoneContinuation", "\x80", false, "\\x80"},
                      Utf8Case{"TruncatedAtEnd", "ab\xe2\x82", false, "ab\\xe2\\x82"},
                      Utf8Case{"OverlongSlash", "\xc0\xaf", false, "\\xc0\\xaf"},
                      Utf8Case{"OverlongThreeBytes", "\xe0\x80\xaf", false, "\\xe0\\x80\\xaf"},
                      Utf8Case{"Surrogate", "\xed\xa0\x80", false, "\\xed\\xa0\\x80"},
                      Utf8Case{"AboveUnicode", "\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80"},
                      Utf8Case{"FiveByteLead", "\xf8\x88\x80\x80\x80", false,
                               "\\xf8\\x88\\x80\\x80\\x80"}),
    test_support::CaseName());

}  // namespace
}  // namespace lumbrake::client
