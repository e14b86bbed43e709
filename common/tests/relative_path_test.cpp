#include "common/relative_path.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrake {
namespace {

TEST(RelativePathTest, PlainRelativePaths) {
  for (const char* good : {"a", "a/b", "a b/c.d", "..a/b..", "a/.hidden"}) {
    EXPECT_TRUE(is_plain_relative_path(ManifestPath{good})) << good;
  }
  for (const char* bad : {"", "/a", "a/", "a//b", ".", "..", "a/./b", "a/../b", "../a"}) {
    EXPECT_FALSE(is_plain_relative_path(ManifestPath{bad})) << bad;
  }
  EXPECT_FALSE(is_plain_relative_path(ManifestPath{std::string("a\0b", 3)}));
}

}  // namespace
}  // namespace lumbrake
