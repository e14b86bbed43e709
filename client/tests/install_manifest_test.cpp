#include "client/run/install_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;

TEST(HashAndRecordTest, KeyIsThePathBelowTheInstallPath) {
  TempDir dir;
  write_file(dir.path() / "a" / "b.txt", "hello\n");
  for (const fs::path& install :
       {dir.path(), fs::path(dir.path().native() + "/"), fs::path(dir.path().native() + "/./")}) {
    SCOPED_TRACE(install.native());
    Manifest m;
    auto s = hash_and_record(m, install, dir.path() / "a" / "b.txt");
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_EQ(m.entries.size(), 1u);
    EXPECT_EQ(m.entries.begin()->first.text, "a/b.txt");
  }
}

TEST(HashAndRecordTest, ReplacesTheEntry) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  write_file(file, "hello\n");
  Manifest m;
  ASSERT_TRUE(hash_and_record(m, dir.path(), file));
  write_file(file, "");
  ASSERT_TRUE(hash_and_record(m, dir.path(), file));
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries.at(ManifestPath{"f"}).size, 0u);
  EXPECT_EQ(m.entries.at(ManifestPath{"f"}).digest.to_hex(),
            "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

TEST(HashAndRecordTest, FailsOutsideTheInstallPath) {
  TempDir dir;
  write_file(dir.path() / "inst" / "f", "1");
  write_file(dir.path() / "other" / "f", "2");
  write_file(dir.path() / "inst-suffix" / "f", "3");
  const fs::path install = dir.path() / "inst";
  for (const fs::path& outside : {dir.path() / "other" / "f", dir.path() / "inst-suffix" / "f",
                                  install / ".." / "other" / "f"}) {
    SCOPED_TRACE(outside.native());
    Manifest m;
    auto s = hash_and_record(m, install, outside);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().to_string(), HasSubstr("does not lie inside the install directory"));
    EXPECT_TRUE(m.entries.empty());
  }
}

TEST(RemoveEntryTest, DropsOnlyThatKey) {
  Manifest m;
  m.entries[ManifestPath{"a"}] = {};
  m.entries[ManifestPath{"a/b"}] = {};
  remove_entry(m, ManifestPath{"a"});
  remove_entry(m, ManifestPath{"not-there"});
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries.begin()->first.text, "a/b");
}

TEST(ResolveManifestPathTest, Table) {
  struct Case {
    std::string install;
    std::string path;
    std::string expected;  // the resolved path, or the error text
  };
  const std::string absolute = "Rejecting absolute manifest path.";
  const std::string escapes = "Rejecting path that escapes install dir.";
  const std::string itself = "Rejecting path that names the install dir.";
  const std::vector<Case> cases = {
      {"/inst", "a/./b/../c", "/inst/a/c"},
      {"/inst", "", itself},
      {"/inst", ".", itself},
      {"/inst", "a/b/../..", itself},
      {"/inst", "../inst", itself},
      {"/inst", "a/b", "/inst/a/b"},
      {"/inst", "a//b/", "/inst/a/b"},
      {"/inst", "a/..", itself},
      {"/inst", "./a", "/inst/a"},
      {"/inst", "/abs", absolute},
      {"/inst", "/", absolute},
      {"/inst", "../x", escapes},
      {"/inst", "a/../../x", escapes},
      {"/inst", "..", escapes},
      {"/inst", "a/b/../../../inst/x", "/inst/x"},
      {"/inst", "../inst-other/x", escapes},
      // The system would cut these at the zero byte: the first would become "/inst/..".
      {"/inst", std::string("..\0x", 4), escapes},
      {"/inst", std::string("a\0b", 3), escapes},
      {"/inst/", "a", "/inst/a"},
      {"/srv/inst", "../../x", escapes},
      {"/", "../etc/x", "/etc/x"},
      {"inst", "a/../b", "inst/b"},
      {"inst", "../x", escapes},
      {"./inst", "a", "inst/a"},
      {".", "", itself},
      {"inst", "./", itself},
      {".", "x", "x"},
      {".", "../x", escapes},
      {"../up", "x", "../up/x"},
      {"../up", "../x", escapes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install + " + " + c.path);
    auto r = resolve_manifest_path(ManifestPath{c.path}, c.install);
    if (c.expected == absolute || c.expected == escapes || c.expected == itself) {
      ASSERT_FALSE(r) << r->native();
      EXPECT_EQ(r.error().to_string(), c.expected);  // the message alone, no cause
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->native(), c.expected);
    }
  }
}

}  // namespace
}  // namespace lumbrake
