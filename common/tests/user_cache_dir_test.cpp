/*
 * Checks home_from_user_database() against the sixth field of the current user's getent passwd
 * entry.
 */
#include "common/user_cache_dir.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace lumbrake {
namespace {

// The user database as getent(1) reports it for this user.
TEST(UserCacheDirTest, UserDatabaseHomeMatchesGetent) {
  const std::string command = "getent passwd " + std::to_string(getuid()) + " | cut -d: -f6";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[4096] = {};
  const bool got = fgets(line, sizeof line, pipe) != nullptr;
  // Closed before the assertion, which would otherwise leave the pipe open when it fails.
  pclose(pipe);
  ASSERT_TRUE(got);
  std::string expected(line);
  // fgets keeps the line's newline, which is not part of the path.
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(home_from_user_database(), expected);
}

}  // namespace
}  // namespace lumbrake
