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

// Whole components count: /srv/release-old does not lie within /srv/release.
TEST(RelativePathTest, LiesWithin) {
  struct Case {
    const char* base;
    const char* path;
    bool within;
  };
  const Case cases[] = {
      {"/srv/release", "/srv/release", true},
      {"/srv/release", "/srv/release/", true},
      {"/srv/release", "/srv/release/a/b", true},
      {"/srv/release/", "/srv/release/a", true},
      {"/srv/release", "/srv/release/a/../b", true},
      {"/srv/release", "/srv/release-old/a", false},
      {"/srv/release", "/srv/releas", false},
      {"/srv/release", "/srv", false},
      {"/srv/release", "/srv/release/../x", false},
      {"/srv/release", "/srv/release/a/../../release/b", true},
      {"/srv/release", "/etc/hostname", false},
      {"/srv/release", "srv/release/a", false},
      {"/", "/etc/hostname", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lies_within(c.base, c.path), c.within) << c.base << " " << c.path;
  }
}

}  // namespace
}  // namespace lumbrake
