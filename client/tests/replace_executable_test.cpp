// replace_executable: the copy over the running executable, its permission bits, symbolic links,
// the temporary file's name and what is left behind when it fails.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "client/self_update/self_update.h"
#include "test_support/temp_dir.h"

namespace lumbrake::client {
namespace {

namespace fs = std::filesystem;
using lumbrake::test_support::permission_bits;
using lumbrake::test_support::read_file;
using lumbrake::test_support::TempDir;
using lumbrake::test_support::write_file;
using ::testing::HasSubstr;

// The names in `dir`.
std::set<std::string> names_in(const fs::path& dir) {
  // Lists one level only, subdirectories included. Comparing the whole set lets a test notice a
  // leftover temporary file whatever its name.
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Gives each test its own directory with an old build and a download in separate folders, so that
// whatever appears beside the executable was put there by the replacement or by the test itself.
class ReplaceExecutableTest : public ::testing::Test {
 protected:
  ReplaceExecutableTest() {
    write_file(app(), "old build");
    // The two files get different modes, 0751 and 0755, so a test can tell whether the result kept
    // the old file's bits or took those of the download. They are set explicitly because the mode
    // of a newly created file depends on the umask.
    fs::permissions(app(), fs::perms(0751));
    write_file(download(), "new build");
    fs::permissions(download(), fs::perms(0755));
  }

  fs::path app() const { return dir_ / "app/lumbrake.bin"; }
  fs::path download() const { return dir_ / "cache/lumbrake-client"; }

  TempDir dir_;
};

TEST_F(ReplaceExecutableTest, CopiesTheNewBuildOverTheOldKeepingItsPermissionBits) {
  const Status replaced = replace_executable(app(), download());
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  EXPECT_EQ(read_file(app()), "new build");
  EXPECT_EQ(permission_bits(app()), 0751u);
  // No temporary file may remain beside the executable after success.
  EXPECT_EQ(names_in(app().parent_path()), std::set<std::string>{"lumbrake.bin"});
  EXPECT_EQ(read_file(download()), "new build");  // a copy: the download stays
}

TEST_F(ReplaceExecutableTest, ReplacesTheFileASymbolicLinkNamesAndKeepsTheLink) {
  // One relative and one absolute target. The relative one is resolved against the folder of the
  // link, not the working directory.
  for (const fs::path& target : {fs::path("lumbrake.bin"), app()}) {
    SCOPED_TRACE(target);
    // The first pass leaves "new build" in the file, so without this reset the second pass would
    // succeed even if nothing were copied.
    write_file(app(), "old build");
    const fs::path link = dir_ / "app/lumbrake";
    // Does nothing on the first pass, when no link exists yet; on the second it is needed because
    // create_symlink fails on an existing name.
    fs::remove(link);
    fs::create_symlink(target, link);

    const Status replaced = replace_executable(link, download());
    ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
    EXPECT_TRUE(fs::is_symlink(link));
    // The link must keep its target text exactly, relative or absolute, and not be rewritten to a
    // resolved path.
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(read_file(app()), "new build");
    EXPECT_EQ(permission_bits(app()), 0751u);
    EXPECT_EQ(names_in(app().parent_path()), (std::set<std::string>{"lumbrake", "lumbrake.bin"}));
  }
}

TEST_F(ReplaceExecutableTest, TooManyTemporaryFilesWhenEveryNameIsTaken) {
  // The name is "." + the file name without its extension + ".__temp__" + the suffix.
  write_file(dir_ / "app/.lumbrake.__temp__taken", "someone else's");
  // The callback supplies the suffix and returns the same taken one each time, so the count shows
  // that the attempts stop at kTemporaryNameAttempts instead of going on for ever.
  int suffixes_asked = 0;
  const Status replaced = replace_executable(app(), download(), [&] {
    ++suffixes_asked;
    return std::string("taken");
  });
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().to_string(), "too many temporary files exist");
  EXPECT_EQ(suffixes_asked, kTemporaryNameAttempts);
  EXPECT_EQ(read_file(app()), "old build");
  EXPECT_EQ(read_file(dir_ / "app/.lumbrake.__temp__taken"), "someone else's");
}

TEST_F(ReplaceExecutableTest, TakenNamesAreSkipped) {
  write_file(dir_ / "app/.lumbrake.__temp__1", "someone else's");
  // The first suffix is "1", which is taken, and the second is "2", which is free, so the callback
  // runs exactly twice. The file ending in 2 is gone afterwards, since it was renamed over the
  // executable.
  int next = 0;
  const Status replaced =
      replace_executable(app(), download(), [&] { return std::to_string(++next); });
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  EXPECT_EQ(next, 2);
  EXPECT_EQ(read_file(app()), "new build");
  EXPECT_EQ(names_in(app().parent_path()),
            (std::set<std::string>{"lumbrake.bin", ".lumbrake.__temp__1"}));
}

TEST_F(ReplaceExecutableTest, FailedRenameRemovesTheTemporaryFile) {
  // A directory with something in it cannot be renamed over.
  fs::remove(app());
  // The executable's path is now a directory, so the failure comes at the rename, after the
  // temporary file has been made. That is what gives the last check something to look for.
  write_file(app() / "inside", "");
  const Status replaced = replace_executable(app(), download());
  ASSERT_FALSE(replaced.has_value());
  EXPECT_THAT(replaced.error().to_string(), HasSubstr("cannot rename"));
  EXPECT_THAT(replaced.error().to_string(), HasSubstr("(os error 21)"));  // EISDIR
  EXPECT_EQ(names_in(app().parent_path()), std::set<std::string>{"lumbrake.bin"});
}

// The failure must leave neither a changed executable nor a temporary file beside it.
TEST_F(ReplaceExecutableTest, MissingReplacementLeavesEverythingAsItWas) {
  const Status replaced = replace_executable(app(), dir_ / "cache/absent");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_THAT(replaced.error().to_string(), HasSubstr("No such file or directory"));
  EXPECT_EQ(read_file(app()), "old build");
  EXPECT_EQ(names_in(app().parent_path()), std::set<std::string>{"lumbrake.bin"});
}

TEST_F(ReplaceExecutableTest, MissingExecutableIsASystemError) {
  const Status replaced = replace_executable(dir_ / "app/absent", download());
  ASSERT_FALSE(replaced.has_value());
  // Error 2 is ENOENT on Linux. The download exists here, so the error can only concern the
  // executable's path.
  EXPECT_THAT(replaced.error().to_string(), HasSubstr("(os error 2)"));
}

// In std::filesystem the parent_path of "/" is "/" itself and not empty, so the root needs to be
// recognised as a case of its own.
TEST_F(ReplaceExecutableTest, RootHasNoKnownParentFolder) {
  const Status replaced = replace_executable("/", download());
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().to_string(), "executable has no known parent folder");
}

}  // namespace
}  // namespace lumbrake::client
