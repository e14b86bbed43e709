/*
 * Pins the text that an ErrorChain renders and the way a Result carries one. The tests build a
 * chain from the innermost message outwards, with context() adding a new outermost message, then
 * compare the full exit_report() or the short_form(), which shows the outermost message alone. The
 * last test runs context() on a Result, where a value passes through and an error is wrapped.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/result.h"

namespace lumbrake {
namespace {

TEST(ErrorChainTest, MessageWithoutCauseIsOneLine) {
  auto e = ErrorChain::message("EA002: -c is a required option.");
  EXPECT_EQ(e.exit_report(), "Error: EA002: -c is a required option.\n");
  EXPECT_EQ(e.short_form(), "EA002: -c is a required option.\n");
}

TEST(ErrorChainTest, OneCauseIsIndentedByFour) {
  auto e = ErrorChain::message("No such file or directory (os error 2)").context("EA006");
  EXPECT_EQ(e.exit_report(),
            "Error: EA006\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_EQ(e.short_form(), "EA006\n");
}

TEST(ErrorChainTest, SeveralCausesAreNumberedFromZero) {
  auto e = ErrorChain::convert("connection refused", {"tls alert"}).context("EA007");
  EXPECT_EQ(e.exit_report(),
            "Error: EA007\n\nCaused by:\n    0: connection refused\n    1: tls alert\n");
}

TEST(ErrorChainTest, ContinuationLinesAreIndented) {
  auto one = ErrorChain::message("line one\nline two").context("EA006");
  EXPECT_EQ(one.exit_report(), "Error: EA006\n\nCaused by:\n    line one\n    line two\n");

  // With several causes, a continuation line is indented by seven columns, the width of "    0: ",
  // so that b stands under a.
  auto many = ErrorChain::message("deep").context("a\nb").context("EA040");
  EXPECT_EQ(many.exit_report(), "Error: EA040\n\nCaused by:\n    0: a\n       b\n    1: deep\n");
}

TEST(ErrorChainTest, NumbersAreRightAlignedInFiveColumns) {
  auto e = ErrorChain::message("c11");
  // Wraps c11 in c10 down to c0, so that cause number n reads cn once EA001 is outermost.
  // Two-digit numbers use up one column of the padding.
  for (int i = 10; i >= 0; --i) e = std::move(e).context("c" + std::to_string(i));
  e = std::move(e).context("EA001");
  const std::string report = e.exit_report();
  EXPECT_NE(report.find("\n    9: c9\n   10: c10\n   11: c11\n"), std::string::npos) << report;
}

TEST(ErrorChainTest, BacktraceIsAppendedWhenCaptured) {
  auto e = ErrorChain::message("EA004: x");
  e.set_backtrace("frame 0");
  EXPECT_EQ(e.exit_report(), "Error: EA004: x\n\nStack backtrace:\nframe 0\n");
}

TEST(ErrorChainTest, SystemErrorsCarryTheOsText) {
  auto e = ErrorChain::from_errno(ENOENT);
  EXPECT_EQ(e.outermost(), "No such file or directory (os error 2)");
  auto f = ErrorChain::from_system(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(f.outermost(), "Permission denied (os error 13)");
}

Result<int> half(int x) {
  if (x % 2 != 0) return ErrorChain::message("odd");
  return x / 2;
}

Result<int> quarter(int x) {
  // quarter(8) goes 8, 4, 2. quarter(6) halves to 3, and the second call then fails on the odd 3,
  // so its error carries "second" and not "first".
  LB_ASSIGN_OR_RETURN(int h, half(x).context("first"));
  LB_ASSIGN_OR_RETURN(int q, half(h).context("second"));
  return q;
}

TEST(ResultTest, ContextWrapsOnlyErrors) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().outermost(), "second");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"odd"});
}

}  // namespace
}  // namespace lumbrake
