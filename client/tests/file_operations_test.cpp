// The three file operations on a real temporary directory: what each does on disk, how the
// manifest follows, and the code of each failing step.
#include "client/run/file_operations.h"
#include "client/run/install_manifest.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "vcdiff/encoder.h"

#include <cstdlib>

namespace lumbrake::client {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Gives each test a temporary directory and an empty manifest. The install directory is one level
// down, so tests can place files beside it and see whether an operation reaches outside. It is not
// created here: a test makes it by writing a file, or leaves that to the operation.
class FileOperationsTest : public ::testing::Test {
 protected:
  // The digest the manifest must hold for `path` after an operation: a fresh hash of the file.
  ManifestEntry entry_on_disk(const std::string& path) const {
    // Hashes into a separate manifest, so the expected entry owes nothing to what the operation
    // recorded. If the hashing failed, at() throws because the entry is absent.
    Manifest fresh;
    EXPECT_TRUE(hash_and_record(fresh, install_, install_ / path));
    return fresh.entries.at(ManifestPath{path});
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  fs::path install_ = dir_.path() / "install";
  Manifest manifest_;
};

TEST_F(FileOperationsTest, AddCreatesMissingDirectoriesAndRecordsTheFile) {
  // Not even the install directory exists yet, so add_path has to create the whole chain of
  // parents.
  ASSERT_TRUE(add_path(manifest_, install_, ManifestPath{"a/b/c.txt"}, bytes_of("hello")));
  EXPECT_EQ(read_file(install_ / "a" / "b" / "c.txt"), "hello");
  EXPECT_EQ(manifest_.entries.at(ManifestPath{"a/b/c.txt"}), entry_on_disk("a/b/c.txt"));
  struct stat status {};
  ASSERT_EQ(::stat((install_ / "a" / "b" / "c.txt").c_str(), &status), 0);
  // The mask can be read only by setting it, so it is set to 0 and restored at once. With a mask
  // of 022 the expected mode is 0666 & ~022 = 0644.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~umask_now);
}

TEST_F(FileOperationsTest, AddReplacesADirectoryTreeStandingAtThePath) {
  // Two levels with files in both, so removing a single empty directory would not be enough to
  // make room for the new file.
  write_file(install_ / "x" / "deep" / "file", "old");
  write_file(install_ / "x" / "other", "old");
  ASSERT_TRUE(add_path(manifest_, install_, ManifestPath{"x"}, bytes_of("now a file")));
  EXPECT_EQ(read_file(install_ / "x"), "now a file");
}

TEST_F(FileOperationsTest, AddWithEmptyDataRecordsTheEmptyBlob) {
  ASSERT_TRUE(add_path(manifest_, install_, ManifestPath{"empty"}, {}));
  const ManifestEntry& entry = manifest_.entries.at(ManifestPath{"empty"});
  // This is Git's well-known id of the empty blob. Git hashes a header with the type and length
  // before the content, so the digest is not the plain SHA-1 of no bytes.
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
  // The dangling link's parent directory now exists but its file does not. Writing through the
  // link would therefore succeed and create the file outside, which the last check would catch.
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
  // The counterpart of the test above: a link at the final name is replaced, but a link among the
  // parent directories is followed and stays a link.
  fs::create_directories(dir_.path() / "other-disk" / "data");
  fs::create_directories(install_);
  fs::create_symlink(dir_.path() / "other-disk" / "data", install_ / "data");
  ASSERT_TRUE(add_path(manifest_, install_, ManifestPath{"data/pack.bin"}, bytes_of("pack")));
  EXPECT_TRUE(fs::is_symlink(install_ / "data"));
  EXPECT_EQ(read_file(dir_.path() / "other-disk" / "data" / "pack.bin"), "pack");
}

TEST_F(FileOperationsTest, RemoveDropsTheFileItsEntryAndItsEmptiedDirectoryOnly) {
  // After the removal a/b is empty and goes too. That leaves `a` empty as well, yet it stays,
  // because the tidying does not climb further.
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
  // An entry with no file behind it. A missing file is no error as long as its parent directory
  // exists; where the parent is missing too, the removal fails with EA010.
  manifest_.entries[ManifestPath{"empty-dir/gone"}] = ManifestEntry{};
  ASSERT_TRUE(remove_path(manifest_, install_, ManifestPath{"empty-dir/gone"}));
  EXPECT_FALSE(fs::exists(install_ / "empty-dir"));
  EXPECT_TRUE(manifest_.entries.empty());
}

TEST_F(FileOperationsTest, RemoveOfADirectoryTreeKeepsTheEntriesInsideIt) {
  write_file(install_ / "tree" / "a.txt", "a");
  // Here the parent of the removed path is the install directory itself. This file keeps it from
  // being empty, so the tidying leaves it in place.
  write_file(install_ / "keep.txt", "k");
  ASSERT_TRUE(hash_and_record(manifest_, install_, install_ / "tree" / "a.txt"));
  ASSERT_TRUE(remove_path(manifest_, install_, ManifestPath{"tree"}));
  EXPECT_FALSE(fs::exists(install_ / "tree"));
  // The manifest entry is looked up by the exact path given, so removing "tree" does not drop
  // "tree/a.txt".
  EXPECT_TRUE(manifest_.entries.contains(ManifestPath{"tree/a.txt"}));
}

TEST_F(FileOperationsTest, PatchWithFullDataReplacesTheContent) {
  write_file(install_ / "f", "old content");
  // Full data is the new content itself and needs nothing from the old file, unlike a delta.
  const Diff diff{DiffKind::FullData, bytes_of("new")};
  ASSERT_TRUE(patch_path(manifest_, install_, ManifestPath{"f"}, diff));
  EXPECT_EQ(read_file(install_ / "f"), "new");
  EXPECT_EQ(manifest_.entries.at(ManifestPath{"f"}), entry_on_disk("f"));
}

TEST_F(FileOperationsTest, PatchWithADeltaRebuildsTheTarget) {
  const std::string old_text(100'000, 'o');
  std::string new_text = old_text;
  // Three bytes are swapped for three, so the length stays 100,000 and the unchanged stretches on
  // both sides can be copied from the old file.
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
  // Both texts are 20,000 bytes long, so each copy in the delta stays within range and the length
  // gives nothing away. The result holds 'b' where 'a' was meant, and only the checksum shows it.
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
  // The failure must come before the manifest is touched, or it would describe content that was
  // never written.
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

// A delta that gives its target's size first is read back as it is written; a size that is
// wrong (one more, one less) must not end in a wrong entry: the file is hashed again whole.
TEST_F(FileOperationsTest, ATargetSizeGivenAheadIsOnlyAHint) {
  const std::size_t large = ReadBack::kFollowedBytes + 4321;
  const std::string old_text = test_support::pseudo_random_content(large, 7);
  std::string new_text = old_text;
  new_text.replace(large / 3, 5, "HINTS");
  new_text += "longer";
  auto delta = vcdiff::encode(bytes_of(old_text), bytes_of(new_text),
                              {.secondary = vcdiff::Secondary::None, .announce_target_size = true});
  ASSERT_TRUE(delta);
  const std::string size_text = std::to_string(new_text.size());
  const auto at = std::search(delta->begin(), delta->end(), size_text.begin(), size_text.end());
  ASSERT_NE(at, delta->end());
  const PatchOptions beside{.whole_diff = 0, .in_place_content = 0, .decode = {}};
  for (const int lie : {0, 1, -1}) {
    SCOPED_TRACE(lie);
    std::vector<std::uint8_t> hinted = *delta;
    hinted[static_cast<std::size_t>(at - delta->begin()) + size_text.size() - 1] =
        static_cast<std::uint8_t>(size_text.back() + (size_text.back() == '9' ? -lie : lie));
    write_file(install_ / "f", old_text);
    ASSERT_TRUE(patch_path(manifest_, install_, ManifestPath{"f"},
                           Diff{DiffKind::VcDiff, std::move(hinted)}, beside));
    EXPECT_TRUE(read_file(install_ / "f") == new_text);
    EXPECT_EQ(manifest_.entries.at(ManifestPath{"f"}), entry_on_disk("f"));
  }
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
  // The cases share one directory, which works because a failing operation must leave it
  // unchanged. An empty path, "." and "a/.." all name the install directory itself and are refused
  // like a path that leads out of it. "file.txt/below" treats a file as a directory: adding fails
  // while the parents are made, removing fails at a different step with a different code. A link
  // is refused for patching even though its target is a regular file.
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
    // The patch carries empty full data. If the link were followed, file.txt would be emptied, and
    // the content check after the loop would show it.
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
  // No case may leave an entry behind, since an operation that failed has nothing to record.
  EXPECT_TRUE(manifest_.entries.empty());
}

// Sets the process's umask for the scope of a test.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

// The content of /bin/true: a real program.
std::string elf_program() { return read_file("/bin/true"); }

// A file the add creates is a program (0777 before the umask) when it begins with the ELF magic
// or "#!", else 0666 before it; a file written over keeps its bits. Each case is written in one
// piece and one byte at a time.
TEST_F(FileOperationsTest, NewFilesAreProgramsByTheirFirstBytesAndReplacedOnesKeepTheirMode) {
  const Umask umask(027);
  enum class Before { Nothing, File0640, File0755, Directory, Link };
  struct Case {
    std::string name;
    std::string content;
    Before before;
    unsigned mode;
  };
  const std::vector<Case> cases = {
      {"program", elf_program(), Before::Nothing, 0750},
      {"script", "#!/bin/sh\necho ok\n", Before::Nothing, 0750},
      {"interpreter line only", "#!", Before::Nothing, 0750},
      {"data", "plain text\n", Before::Nothing, 0640},
      {"empty", "", Before::Nothing, 0640},
      {"a cut ELF magic", "\x7f" "EL", Before::Nothing, 0640},
      {"ELF magic further in", "x\x7f" "ELF", Before::Nothing, 0640},
      {"program over a data file", elf_program(), Before::File0640, 0640},
      {"data over a program", "plain", Before::File0755, 0755},
      {"program where a directory stood", elf_program(), Before::Directory, 0750},
      {"script where a link stood", "#!/bin/sh\n", Before::Link, 0750},
  };
  write_file(dir_.path() / "outside", "target of the link");
  for (const bool in_pieces : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (in_pieces ? " in pieces" : " whole"));
      const fs::path file = install_ / "bin" / "f";
      fs::remove_all(install_);
      fs::create_directories(install_ / "bin");
      if (c.before == Before::File0640 || c.before == Before::File0755) {
        write_file(file, "old");
        fs::permissions(file, c.before == Before::File0640 ? fs::perms(0640) : fs::perms(0755));
      } else if (c.before == Before::Directory) {
        write_file(file / "inside", "x");
      } else if (c.before == Before::Link) {
        fs::create_symlink(dir_.path() / "outside", file);
      }
      const ManifestPath path{"bin/f"};
      if (in_pieces) {
        auto change = begin_add(manifest_, install_, path, c.content.size());
        ASSERT_TRUE(change) << change.error().to_string();
        for (const char byte : c.content) {
          const std::uint8_t piece = static_cast<std::uint8_t>(byte);
          ASSERT_TRUE((*change)->write(std::span(&piece, 1)));
        }
        ASSERT_TRUE((*change)->finish());
      } else {
        ASSERT_TRUE(add_path(manifest_, install_, path, bytes_of(c.content)));
      }
      EXPECT_EQ(test_support::permission_bits(file), c.mode);
      EXPECT_TRUE(read_file(file) == c.content);
      EXPECT_EQ(manifest_.entries.at(path), entry_on_disk("bin/f"));
    }
  }
  EXPECT_EQ(read_file(dir_.path() / "outside"), "target of the link");
}

// Installed fresh, and again after it was removed, a script runs and so does a program.
TEST_F(FileOperationsTest, InstalledProgramsAndScriptsRun) {
  const Umask umask(022);
  const fs::path marker = dir_.path() / "ran";
  const std::string script = "#!/bin/sh\necho ran > '" + marker.string() + "'\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(add_path(manifest_, install_, ManifestPath{"start.sh"}, bytes_of(script)));
    ASSERT_TRUE(add_path(manifest_, install_, ManifestPath{"bin/tool"}, bytes_of(elf_program())));
    ASSERT_TRUE(add_path(manifest_, install_, ManifestPath{"notes.txt"}, bytes_of("notes\n")));
    EXPECT_EQ(test_support::permission_bits(install_ / "notes.txt"), 0644u);
    EXPECT_EQ(std::system((install_ / "start.sh").c_str()), 0);
    EXPECT_EQ(read_file(marker), "ran\n");
    EXPECT_EQ(std::system((install_ / "bin" / "tool").c_str()), 0);
    for (const char* path : {"start.sh", "bin/tool", "notes.txt"}) {
      ASSERT_TRUE(remove_path(manifest_, install_, ManifestPath{path}));
    }
    fs::remove(marker);
  }
}

// A patched file is rebuilt beside the old one and takes its place, or is written over in place
// (a small diff of a small content); either way it keeps the old file's mode, and nothing else
// is left in its directory, after a patch or after one that failed.
TEST_F(FileOperationsTest, APatchedFileKeepsItsModeAndLeavesNoFileBehind) {
  const PatchOptions in_place;
  const PatchOptions beside{.whole_diff = 0, .in_place_content = 0, .decode = {}};
  const std::string old_text = test_support::pseudo_random_content(300'000, 5);
  std::string new_text = old_text;
  new_text.replace(1000, 4, "EDIT");
  new_text.insert(200'000, "inserted");
  const auto delta = vcdiff::encode(bytes_of(old_text), bytes_of(new_text));
  ASSERT_TRUE(delta);
  const std::vector<Diff> diffs = {Diff{DiffKind::VcDiff, *delta},
                                   Diff{DiffKind::FullData, bytes_of(new_text)}};
  for (const PatchOptions* options : {&in_place, &beside}) {
    for (const Diff& diff : diffs) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(diff.kind)
                                        << (options == &in_place ? " in place" : " beside"));
      fs::remove_all(install_);
      write_file(install_ / "d" / "f", old_text);
      fs::permissions(install_ / "d" / "f", fs::perms(0751));
      struct stat before {};
      ASSERT_EQ(::stat((install_ / "d" / "f").c_str(), &before), 0);
      ASSERT_TRUE(patch_path(manifest_, install_, ManifestPath{"d/f"}, diff, *options));
      EXPECT_TRUE(read_file(install_ / "d" / "f") == new_text);
      EXPECT_EQ(test_support::permission_bits(install_ / "d" / "f"), 0751u);
      EXPECT_EQ(manifest_.entries.at(ManifestPath{"d/f"}), entry_on_disk("d/f"));
      EXPECT_EQ(std::distance(fs::directory_iterator(install_ / "d"), fs::directory_iterator()), 1);
      struct stat after {};
      ASSERT_EQ(::stat((install_ / "d" / "f").c_str(), &after), 0);
      EXPECT_EQ(after.st_ino == before.st_ino, options == &in_place);
    }
  }
  // A delta cut short fails at its end; a change dropped half-way: both leave the old file.
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "cut short");
    write_file(install_ / "d" / "f", old_text);
    {
      auto change = begin_patch(manifest_, install_, ManifestPath{"d/f"}, DiffKind::VcDiff,
                                delta->size(), beside);
      ASSERT_TRUE(change);
      ASSERT_TRUE((*change)->write(std::span(*delta).first(delta->size() / 2)));
      if (!dropped) {
        const Status finished = (*change)->finish();
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().outermost(), "EA033");
        EXPECT_THAT(finished.error().to_string(), ::testing::HasSubstr("data ended after"));
      }
    }
    EXPECT_TRUE(read_file(install_ / "d" / "f") == old_text);
    EXPECT_EQ(std::distance(fs::directory_iterator(install_ / "d"), fs::directory_iterator()), 1);
  }
}

// The data of a change arrives in pieces of any size, and the old file is read in small blocks:
// the result is the same as from the whole data.
TEST_F(FileOperationsTest, PiecesOfAnySizeMakeTheSameFile) {
  const std::string old_text = test_support::pseudo_random_content(200'000, 6);
  std::string new_text = old_text.substr(50'000) + old_text.substr(0, 50'000);
  new_text.replace(70'000, 3, "NEW");
  const auto delta = vcdiff::encode(bytes_of(old_text), bytes_of(new_text));
  ASSERT_TRUE(delta);
  const PatchOptions small_blocks{
      .whole_diff = 0, .in_place_content = 0, .decode = {.source_block_size = 1000, .source_blocks = 2}};
  for (const std::size_t piece : {std::size_t{1}, std::size_t{777}, delta->size()}) {
    SCOPED_TRACE(piece);
    write_file(install_ / "f", old_text);
    auto change = begin_patch(manifest_, install_, ManifestPath{"f"}, DiffKind::VcDiff,
                              delta->size(), small_blocks);
    ASSERT_TRUE(change);
    for (std::size_t at = 0; at < delta->size(); at += piece) {
      ASSERT_TRUE((*change)->write(std::span(*delta).subspan(at, std::min(piece, delta->size() - at))));
    }
    ASSERT_TRUE((*change)->finish());
    EXPECT_TRUE(read_file(install_ / "f") == new_text);
    EXPECT_EQ(manifest_.entries.at(ManifestPath{"f"}), entry_on_disk("f"));
  }
}

// Data that does not match the size its message announced is the write step's error.
TEST_F(FileOperationsTest, DataOtherThanAnnouncedIsAnError) {
  auto longer = begin_add(manifest_, install_, ManifestPath{"a"}, 3);
  ASSERT_TRUE(longer);
  const Status written = (*longer)->write(bytes_of("four"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "EA022: more data than the 3 bytes announced");

  write_file(install_ / "p", "old");
  auto shorter = begin_patch(manifest_, install_, ManifestPath{"p"}, DiffKind::FullData, 10);
  ASSERT_TRUE(shorter);
  ASSERT_TRUE((*shorter)->write(bytes_of("new")));
  const Status finished = (*shorter)->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().outermost(), "EA033");
  EXPECT_EQ(read_file(install_ / "p"), "old");
  EXPECT_TRUE(manifest_.entries.empty());
}

}  // namespace
}  // namespace lumbrake::client
