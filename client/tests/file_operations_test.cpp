// The three file operations on a real temporary directory: what each does on disk, how the
// manifest follows, and the code of each failing step.
#include "client/run/file_operations.h"
#include "client/run/install_manifest.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "vcdiff/encoder.h"

namespace lumbrake::client {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class FileOperationsTest : public ::testing::Test {
 protected:
  // The digest the manifest must hold for `path` after an operation: a fresh hash of the file.
  ManifestEntry entry_on_disk(const std::string& path) const {
    Manifest fresh;
    EXPECT_TRUE(hash_and_record(fresh, install_, install_ / path));
    return fresh.entries.at(ManifestPath{path});
  }

  TempDir dir_;
  fs::path install_ = dir_.path() / "install";
  Manifest manifest_;
};

TEST_F(FileOperationsTest, AddCreatesMissingDirectoriesAndRecordsTheFile) {
  ASSERT_TRUE(add_path(manifest_, install_, ManifestPath{"a/b/c.txt"}, bytes_of("hello")));
  EXPECT_EQ(read_file(install_ / "a" / "b" / "c.txt"), "hello");
  EXPECT_EQ(manifest_.entries.at(ManifestPath{"a/b/c.txt"}), entry_on_disk("a/b/c.txt"));
  struct stat status {};
  ASSERT_EQ(::stat((install_ / "a" / "b" / "c.txt").c_str(), &status), 0);
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~umask_now);
}

TEST_F(FileOperationsTest, AddReplacesADirectoryTreeStandingAtThePath) {
  write_file(install_ / "x" / "deep" / "file", "old");
  write_file(install_ / "x" / "other", "old");
  ASSERT_TRUE(add_path(manifest_, install_, ManifestPath{"x"}, bytes_of("now a file")));
  EXPECT_EQ(read_file(install_ / "x"), "now a file");
}

TEST_F(FileOperationsTest, AddWithEmptyDataRecordsTheEmptyBlob) {
  ASSERT_TRUE(add_path(manifest_, install_, ManifestPath{"empty"}, {}));
  const ManifestEntry& entry = manifest_.entries.at(ManifestPath{"empty"});
  EXPECT_EQ(entry.digest.to_hex(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(entry.size, 0u);
}

// Whether the link's target outside the install directory exists or not, the link is replaced
// and nothing outside is written.
TEST_F(FileOperationsTest, AddReplacesALinkItselfNotItsTarget) {
  write_file(dir_.path() / "outside.txt", "outside");
  fs::create_directories(install_);
  fs::create_symlink(dir_.path() / "outside.txt", install_ / "link");
  fs::create_symlink(dir_.path() / "missing" / "created.txt", install_ / "dangling");
  fs::create_directories(dir_.path() / "missing");
  for (const std::string name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(add_path(manifest_, install_, ManifestPath{name}, bytes_of("inside")));
    EXPECT_FALSE(fs::is_symlink(install_ / name));
    EXPECT_EQ(read_file(install_ / name), "inside");
    EXPECT_EQ(manifest_.entries.at(ManifestPath{name}), entry_on_disk(name));
  }
  EXPECT_EQ(read_file(dir_.path() / "outside.txt"), "outside");
  EXPECT_FALSE(fs::exists(dir_.path() / "missing" / "created.txt"));
}

// A data folder moved to another disk and linked back in place keeps receiving its files.
TEST_F(FileOperationsTest, AddWritesIntoADirectoryReachedThroughALink) {
  fs::create_directories(dir_.path() / "other-disk" / "data");
  fs::create_directories(install_);
  fs::create_symlink(dir_.path() / "other-disk" / "data", install_ / "data");
  ASSERT_TRUE(add_path(manifest_, install_, ManifestPath{"data/pack.bin"}, bytes_of("pack")));
  EXPECT_TRUE(fs::is_symlink(install_ / "data"));
  EXPECT_EQ(read_file(dir_.path() / "other-disk" / "data" / "pack.bin"), "pack");
}

TEST_F(FileOperationsTest, RemoveDropsTheFileItsEntryAndItsEmptiedDirectoryOnly) {
  write_file(install_ / "a" / "b" / "last.txt", "x");
  write_file(install_ / "keep.txt", "k");
  ASSERT_TRUE(hash_and_record(manifest_, install_, install_ / "a" / "b" / "last.txt"));
  ASSERT_TRUE(remove_path(manifest_, install_, ManifestPath{"a/b/last.txt"}));
  EXPECT_FALSE(fs::exists(install_ / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(install_ / "a")) << "only one level is examined";
  EXPECT_FALSE(manifest_.entries.contains(ManifestPath{"a/b/last.txt"}));
}

TEST_F(FileOperationsTest, RemoveOfAMissingPathStillTidiesItsParentAndTheManifest) {
  fs::create_directories(install_ / "empty-dir");
  write_file(install_ / "keep.txt", "k");
  manifest_.entries[ManifestPath{"empty-dir/gone"}] = ManifestEntry{};
  ASSERT_TRUE(remove_path(manifest_, install_, ManifestPath{"empty-dir/gone"}));
  EXPECT_FALSE(fs::exists(install_ / "empty-dir"));
  EXPECT_TRUE(manifest_.entries.empty());
}

TEST_F(FileOperationsTest, RemoveOfADirectoryTreeKeepsTheEntriesInsideIt) {
  write_file(install_ / "tree" / "a.txt", "a");
  write_file(install_ / "keep.txt", "k");
  ASSERT_TRUE(hash_and_record(manifest_, install_, install_ / "tree" / "a.txt"));
  ASSERT_TRUE(remove_path(manifest_, install_, ManifestPath{"tree"}));
  EXPECT_FALSE(fs::exists(install_ / "tree"));
  EXPECT_TRUE(manifest_.entries.contains(ManifestPath{"tree/a.txt"}));
}

TEST_F(FileOperationsTest, PatchWithFullDataReplacesTheContent) {
  write_file(install_ / "f", "old content");
  const Diff diff{DiffKind::FullData, bytes_of("new")};
  ASSERT_TRUE(patch_path(manifest_, install_, ManifestPath{"f"}, diff));
  EXPECT_EQ(read_file(install_ / "f"), "new");
  EXPECT_EQ(manifest_.entries.at(ManifestPath{"f"}), entry_on_disk("f"));
}

TEST_F(FileOperationsTest, PatchWithADeltaRebuildsTheTarget) {
  const std::string old_text(100'000, 'o');
  std::string new_text = old_text;
  new_text.replace(50'000, 3, "NEW");
  write_file(install_ / "f", old_text);
  auto delta = vcdiff::encode(bytes_of(old_text), bytes_of(new_text));
  ASSERT_TRUE(delta);
  ASSERT_TRUE(patch_path(manifest_, install_, ManifestPath{"f"}, Diff{DiffKind::VcDiff, *delta}));
  EXPECT_EQ(read_file(install_ / "f"), new_text);
  EXPECT_EQ(manifest_.entries.at(ManifestPath{"f"}), entry_on_disk("f"));
}

// A delta made for other old bytes copies the wrong ones; the window checksum catches it and
// the file stays as it was.
TEST_F(FileOperationsTest, ADeltaWhoseChecksumFailsLeavesTheFileUntouched) {
  const std::string meant_for(20'000, 'a');
  const std::string actual(20'000, 'b');
  std::string target = meant_for;
  target.replace(100, 1, "x");
  auto delta = vcdiff::encode(bytes_of(meant_for), bytes_of(target));
  ASSERT_TRUE(delta);
  write_file(install_ / "f", actual);
  auto patched = patch_path(manifest_, install_, ManifestPath{"f"}, Diff{DiffKind::VcDiff, *delta});
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().outermost(), "EA033");
  EXPECT_THAT(patched.error().to_string(), ::testing::HasSubstr("checksum"));
  EXPECT_EQ(read_file(install_ / "f"), actual);
  EXPECT_TRUE(manifest_.entries.empty());
}

// Content of ReadBack::kFollowedBytes or more is read back while it is written; what the
// manifest records is what a fresh hash of the file gives: for a new file, a longer one written
// over (cut to length after), a shorter one and a delta's target.
TEST_F(FileOperationsTest, LargeContentIsReadBackAsItIsWritten) {
  const std::size_t large = ReadBack::kFollowedBytes + 12'345;
  const std::string content = test_support::pseudo_random_content(large, 3);
  ASSERT_TRUE(add_path(manifest_, install_, ManifestPath{"new"}, bytes_of(content)));
  EXPECT_EQ(manifest_.entries.at(ManifestPath{"new"}), entry_on_disk("new"));
  EXPECT_TRUE(read_file(install_ / "new") == content);

  write_file(install_ / "longer", test_support::pseudo_random_content(2 * large, 4));
  write_file(install_ / "shorter", "short");
  for (const char* path : {"longer", "shorter"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(patch_path(manifest_, install_, ManifestPath{path},
                           Diff{DiffKind::FullData, bytes_of(content)}));
    EXPECT_EQ(manifest_.entries.at(ManifestPath{path}), entry_on_disk(path));
    EXPECT_EQ(manifest_.entries.at(ManifestPath{path}).size, large);
    EXPECT_TRUE(read_file(install_ / path) == content);
  }

  std::string edited = content;
  edited.replace(large / 2, 6, "EDITED");
  auto delta = vcdiff::encode(bytes_of(content), bytes_of(edited));
  ASSERT_TRUE(delta);
  ASSERT_TRUE(patch_path(manifest_, install_, ManifestPath{"new"}, Diff{DiffKind::VcDiff, *delta}));
  EXPECT_EQ(manifest_.entries.at(ManifestPath{"new"}), entry_on_disk("new"));
  EXPECT_NE(manifest_.entries.at(ManifestPath{"new"}),
            manifest_.entries.at(ManifestPath{"longer"}));
}

// Failures, each with the code of its step and nothing outside the install directory touched.
TEST_F(FileOperationsTest, FailuresCarryTheCodeOfTheirStep) {
  write_file(dir_.path() / "outside.txt", "outside");
  write_file(install_ / "file.txt", "a file");
  fs::create_directories(install_ / "dir");
  fs::create_symlink(install_ / "file.txt", install_ / "link-to-file");
  enum class Op { Add, Remove, Patch };
  struct Case {
    Op op;
    std::string path;
    std::string error;  // the outermost message
  };
  const std::vector<Case> cases = {
      {Op::Add, "../outside.txt", "EA018"},
      {Op::Add, "/etc/passwd", "EA018"},
      {Op::Add, "", "EA018"},
      {Op::Add, "a/..", "EA018"},
      {Op::Add, "file.txt/below", "EA019"},
      {Op::Remove, "../outside.txt", "EA024"},
      {Op::Remove, ".", "EA024"},
      {Op::Remove, "", "EA024"},
      {Op::Remove, "no-such-dir/file", "EA010"},
      {Op::Remove, "file.txt/below", "EA026"},
      {Op::Patch, "../outside.txt", "EA029"},
      {Op::Patch, "", "EA029"},
      {Op::Patch, "missing.txt", "EA030"},
      {Op::Patch, "dir", "EA031: Patching a non-file is not supported."},
      {Op::Patch, "link-to-file", "EA031: Patching a non-file is not supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ManifestPath path{c.path};
    const Status result = c.op == Op::Add ? add_path(manifest_, install_, path, bytes_of("data"))
                          : c.op == Op::Remove
                              ? remove_path(manifest_, install_, path)
                              : patch_path(manifest_, install_, path, Diff{DiffKind::FullData, {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(), c.error);
  }
  EXPECT_EQ(read_file(dir_.path() / "outside.txt"), "outside");
  EXPECT_EQ(read_file(install_ / "file.txt"), "a file");
  EXPECT_TRUE(fs::is_directory(install_ / "dir"));
  EXPECT_TRUE(fs::is_directory(dir_.path())) << "the install directory's parent is left alone";
  EXPECT_TRUE(manifest_.entries.empty());
}

}  // namespace
}  // namespace lumbrake::client
