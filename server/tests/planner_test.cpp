// The plan for a client's manifest against a release with one previous release, with deltas
// from a stand-in store whose sizes the test chooses.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server/planner.h"
#include "test_support/temp_dir.h"

namespace lumbrake::server {
namespace {

namespace fs = std::filesystem;
using Kind = PlannedOperation::Kind;
using test_support::TempDir;
using test_support::write_file;

// Deltas of a chosen size per new file name; records what it was asked for.
class FakeDeltas final : public DeltaSource {
 public:
  std::map<std::string, std::uint64_t> sizes;
  std::vector<std::pair<fs::path, fs::path>> asked;

  Result<StoredDelta> delta(const fs::path& old_file, const Digest&, const fs::path& new_file,
                            const Digest&) override {
    asked.emplace_back(old_file, new_file);
    return StoredDelta{new_file.string() + ".delta", sizes.at(new_file.filename().string())};
  }
};

ManifestEntry entry_of(const fs::path& file) {
  auto digest = blob_digest(file);
  EXPECT_TRUE(digest);
  return {*digest, fs::file_size(file)};
}

TEST(Planner, ChoosesEachOperationAndRemovesFirst) {
  TempDir release_dir;
  TempDir previous_dir;
  TempDir client_dir;
  write_file(release_dir / "same.txt", "unchanged");
  write_file(release_dir / "new.txt", "brand new");
  write_file(release_dir / "small_delta.bin", "version two of a long file");
  write_file(release_dir / "big_delta.bin", "v2");
  write_file(release_dir / "unknown_old.txt", "release content");
  write_file(release_dir / "dir" / "nested.txt", "nested");
  write_file(previous_dir / "small_delta.bin", "version one of a long file");
  write_file(previous_dir / "big_delta.bin", "v1");

  write_file(client_dir / "same.txt", "unchanged");
  write_file(client_dir / "small_delta.bin", "version one of a long file");
  write_file(client_dir / "big_delta.bin", "v1");
  write_file(client_dir / "unknown_old.txt", "something the server never published");
  write_file(client_dir / "gone.txt", "old");
  Manifest client;
  for (const char* name : {"same.txt", "small_delta.bin", "big_delta.bin", "unknown_old.txt",
                           "gone.txt"}) {
    client.entries[ManifestPath{name}] = entry_of(client_dir / name);
  }
  // A hostile or broken client names paths the server must not echo back.
  for (const char* name : {"../escape", "/etc/passwd", "a//b", "./x", "a/../../b", ""}) {
    client.entries[ManifestPath{name}] = entry_of(client_dir / "gone.txt");
  }

  const std::vector<fs::path> previous = {previous_dir.path()};
  auto release = Release::load(release_dir.path(), previous);
  ASSERT_TRUE(release) << release.error().to_string();
  FakeDeltas deltas;
  deltas.sizes = {{"small_delta.bin", 5}, {"big_delta.bin", 2}};
  auto plan = plan_patches(client, **release, deltas);
  ASSERT_TRUE(plan) << plan.error().to_string();

  const std::vector<PlannedOperation> expected = {
      {Kind::Remove, ManifestPath{"gone.txt"}, {}, 0},
      {Kind::PatchFull, ManifestPath{"big_delta.bin"}, release_dir / "big_delta.bin", 2},
      {Kind::Add, ManifestPath{"dir/nested.txt"}, release_dir / "dir/nested.txt", 6},
      {Kind::Add, ManifestPath{"new.txt"}, release_dir / "new.txt", 9},
      {Kind::PatchDelta, ManifestPath{"small_delta.bin"},
       (release_dir / "small_delta.bin").string() + ".delta", 5},
      {Kind::Add, ManifestPath{"unknown_old.txt"}, release_dir / "unknown_old.txt", 15},
  };
  EXPECT_EQ(plan->operations, expected);
  EXPECT_EQ(plan->patch_bytes, 2u + 6 + 9 + 5 + 15);
  EXPECT_EQ((*release)->total_bytes(), 9u + 9 + 26 + 2 + 15 + 6);
  // The old content is read from the previous release, where the client's digest was found.
  ASSERT_EQ(deltas.asked.size(), 2u);
  EXPECT_EQ(deltas.asked[0].first, previous_dir / "big_delta.bin");
  EXPECT_EQ(deltas.asked[1].first, previous_dir / "small_delta.bin");
}

TEST(Planner, AnUpToDateClientGetsNothingAndAnEmptyOneGetsEverything) {
  TempDir release_dir;
  write_file(release_dir / "a", "1");
  write_file(release_dir / "b" / "c", "22");
  auto release = Release::load(release_dir.path(), {});
  ASSERT_TRUE(release);
  FakeDeltas deltas;
  auto nothing = plan_patches((*release)->manifest(), **release, deltas);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->operations.empty());
  EXPECT_EQ(nothing->patch_bytes, 0u);
  auto everything = plan_patches(Manifest{}, **release, deltas);
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->operations.size(), 2u);
  EXPECT_EQ(everything->patch_bytes, 3u);
  EXPECT_TRUE(deltas.asked.empty());
}

TEST(Planner, PlainRelativePaths) {
  for (const char* good : {"a", "a/b", "a b/c.d", "..a/b..", "a/.hidden"}) {
    EXPECT_TRUE(is_plain_relative_path(ManifestPath{good})) << good;
  }
  for (const char* bad : {"", "/a", "a/", "a//b", ".", "..", "a/./b", "a/../b", "../a"}) {
    EXPECT_FALSE(is_plain_relative_path(ManifestPath{bad})) << bad;
  }
  EXPECT_FALSE(is_plain_relative_path(ManifestPath{std::string("a\0b", 3)}));
}

}  // namespace
}  // namespace lumbrake::server
