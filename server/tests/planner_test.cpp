// The plan for a client's manifest against a release with one previous release, with deltas
// from a stand-in store whose sizes the test chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/blob_digest.h"
#include "server/planner.h"
#include "test_support/temp_dir.h"

namespace lumbrake::server {
namespace {

namespace fs = std::filesystem;
using Kind = PlannedOperation::Kind;
using test_support::TempDir;
using test_support::write_file;

// Deltas of a chosen size per new file name; records what it was asked for. A new file named
// "fails" gets an error. Those of the new digests in `stored_sizes` are stored already.
class FakeDeltas final : public DeltaSource {
 public:
  std::map<std::string, std::uint64_t> sizes;
  std::vector<std::pair<fs::path, fs::path>> asked;
  std::map<Digest, std::uint64_t> stored_sizes;

  std::optional<StoredDelta> stored(const Digest&, const Digest& new_digest) override {
    const auto found = stored_sizes.find(new_digest);
    if (found == stored_sizes.end()) return std::nullopt;
    return StoredDelta{"stored-" + new_digest.to_hex(), found->second};
  }

  Result<StoredDelta> delta(const fs::path& old_file, const Digest&, const fs::path& new_file,
                            const Digest&) override {
    const std::lock_guard lock(mutex_);
    asked.emplace_back(old_file, new_file);
    if (new_file.filename() == "fails")
      return ErrorChain::message("cannot encode " + new_file.string());
    return StoredDelta{new_file.string() + ".delta", sizes.at(new_file.filename().string())};
  }

 private:
  std::mutex mutex_;
};

ManifestEntry entry_of(const fs::path& file) {
  auto digest = blob_digest(file);
  EXPECT_TRUE(digest);
  return {*digest, fs::file_size(file)};
}

// The plan with every delta it wants fetched, as a session has them encoded.
Plan plan_and_encode(const Manifest& client, const Release& release, FakeDeltas& deltas,
                     std::size_t max_wanted = 100) {
  Plan plan = plan_patches(client, release, deltas, max_wanted);
  for (const Plan::Wanted& wanted : plan.wanted) {
    const DeltaRequest& r = wanted.request;
    use_delta(plan, wanted.operation,
              deltas.delta(r.old_file, r.old_digest, r.new_file, r.new_digest));
  }
  plan.wanted.clear();
  return plan;
}

// An operation as it is sent: its kind, path, the file whose bytes go and how many.
struct Sent {
  Kind kind;
  std::string path;
  fs::path data;
  std::uint64_t bytes;
  friend bool operator==(const Sent&, const Sent&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Sent& sent) {
    return out << static_cast<int>(sent.kind) << " " << sent.path << " " << sent.data << " "
               << sent.bytes;
  }
};

std::vector<Sent> sent(const Plan& plan, const Release& release) {
  std::vector<Sent> operations;
  for (const PlannedOperation& op : plan.operations) {
    fs::path data;
    if (op.kind == Kind::PatchDelta) data = plan.delta_files.at(op.delta);
    if (op.kind == Kind::Add || op.kind == Kind::PatchFull) data = release.file(*op.path);
    operations.push_back({op.kind, op.path->text, data, op.bytes});
  }
  return operations;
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
  for (const char* name :
       {"same.txt", "small_delta.bin", "big_delta.bin", "unknown_old.txt", "gone.txt"}) {
    client.entries[ManifestPath{name}] = entry_of(client_dir / name);
  }
  // A hostile or broken client names paths the server must not echo back.
  for (const char* name : {"../escape", "/etc/passwd", "a//b", "./x", "a/../../b", ""}) {
    client.entries[ManifestPath{name}] = entry_of(client_dir / "gone.txt");
  }

  const std::vector<fs::path> previous = {previous_dir.path()};
  auto release = Release::load(release_dir.path(), previous, {});
  ASSERT_TRUE(release) << release.error().to_string();
  FakeDeltas deltas;
  deltas.sizes = {{"small_delta.bin", 5}, {"big_delta.bin", 2}};
  const Plan plan = plan_and_encode(client, **release, deltas);

  const std::vector<Sent> expected = {
      {Kind::Remove, "gone.txt", {}, 0},
      {Kind::PatchFull, "big_delta.bin", release_dir / "big_delta.bin", 2},
      {Kind::Add, "dir/nested.txt", release_dir / "dir/nested.txt", 6},
      {Kind::Add, "new.txt", release_dir / "new.txt", 9},
      {Kind::PatchDelta, "small_delta.bin", (release_dir / "small_delta.bin").string() + ".delta",
       5},
      {Kind::Add, "unknown_old.txt", release_dir / "unknown_old.txt", 15},
  };
  EXPECT_EQ(sent(plan, **release), expected);
  EXPECT_EQ(plan.patch_bytes, 2u + 6 + 9 + 5 + 15);
  EXPECT_TRUE(plan.delta_failures.empty());
  EXPECT_EQ((*release)->total_bytes(), 9u + 9 + 26 + 2 + 15 + 6);
  // The old content is read from the previous release, where the client's digest was found.
  ASSERT_EQ(deltas.asked.size(), 2u);
  std::sort(deltas.asked.begin(), deltas.asked.end());
  EXPECT_EQ(deltas.asked[0].first, previous_dir / "big_delta.bin");
  EXPECT_EQ(deltas.asked[1].first, previous_dir / "small_delta.bin");
}

// A client claims, for its paths, content that only the current release holds (at other paths)
// and content a previous release held: only the latter is patched; the rest goes whole.
TEST(Planner, PatchesOnlyFromContentAPreviousReleaseHeld) {
  TempDir release_dir;
  TempDir previous_dir;
  write_file(release_dir / "big", "the big file of the release, as it is now");
  write_file(release_dir / "a", "file a, version 2");
  write_file(release_dir / "b", "file b, version 2");
  write_file(previous_dir / "a", "file a, version 1");
  const std::vector<fs::path> previous = {previous_dir.path()};
  auto release = Release::load(release_dir.path(), previous, {});
  ASSERT_TRUE(release) << release.error().to_string();
  Manifest client;
  client.entries[ManifestPath{"a"}] = entry_of(release_dir / "big");
  client.entries[ManifestPath{"b"}] = entry_of(previous_dir / "a");
  FakeDeltas deltas;
  const Plan plan = plan_patches(client, **release, deltas, 4);
  const std::vector<Sent> expected = {
      {Kind::Add, "a", release_dir / "a", 17},
      {Kind::PatchFull, "b", release_dir / "b", 17},
      {Kind::Add, "big", release_dir / "big", 41},
  };
  EXPECT_EQ(sent(plan, **release), expected);
  ASSERT_EQ(plan.wanted.size(), 1u);
  EXPECT_EQ(plan.wanted[0].operation, 1u);
  EXPECT_EQ(plan.wanted[0].request,
            (DeltaRequest{previous_dir / "a", entry_of(previous_dir / "a").digest,
                          release_dir / "b", entry_of(release_dir / "b").digest}));
  EXPECT_TRUE(deltas.asked.empty());
}

// Stored deltas are used as they are; of those that are not, a plan wants at most its share,
// the largest files first, and sends the others whole.
TEST(Planner, WantsAtMostItsShareOfEncodesForTheLargestFiles) {
  TempDir release_dir;
  TempDir previous_dir;
  Manifest client;
  for (int i = 1; i <= 6; ++i) {
    const std::string name = fmt::format("f{}", i);
    write_file(release_dir / name, std::string(static_cast<std::size_t>(100 * i), 'n'));
    write_file(previous_dir / name, std::string(static_cast<std::size_t>(100 * i), 'o'));
    client.entries[ManifestPath{name}] = entry_of(previous_dir / name);
  }
  const std::vector<fs::path> previous = {previous_dir.path()};
  auto release = Release::load(release_dir.path(), previous, {});
  ASSERT_TRUE(release) << release.error().to_string();
  FakeDeltas deltas;
  // f6, the largest, is stored; so is f2.
  deltas.stored_sizes = {{entry_of(release_dir / "f6").digest, 6},
                         {entry_of(release_dir / "f2").digest, 2}};
  const Plan plan = plan_patches(client, **release, deltas, 2);
  const std::vector<Sent> expected = {
      {Kind::PatchFull, "f1", release_dir / "f1", 100},
      {Kind::PatchDelta, "f2", "stored-" + entry_of(release_dir / "f2").digest.to_hex(), 2},
      {Kind::PatchFull, "f3", release_dir / "f3", 300},
      {Kind::PatchFull, "f4", release_dir / "f4", 400},
      {Kind::PatchFull, "f5", release_dir / "f5", 500},
      {Kind::PatchDelta, "f6", "stored-" + entry_of(release_dir / "f6").digest.to_hex(), 6},
  };
  EXPECT_EQ(sent(plan, **release), expected);
  EXPECT_EQ(plan.patch_bytes, 100u + 2 + 300 + 400 + 500 + 6);
  ASSERT_EQ(plan.wanted.size(), 2u);
  EXPECT_EQ(plan.wanted[0].request.new_file, release_dir / "f5");
  EXPECT_EQ(plan.wanted[1].request.new_file, release_dir / "f4");
  EXPECT_TRUE(deltas.asked.empty());

  // A wanted delta no smaller than its file leaves it whole; a smaller one patches it.
  Plan patched = plan_patches(client, **release, deltas, 2);
  use_delta(patched, patched.wanted[0].operation, StoredDelta{"f5.delta", 500});
  use_delta(patched, patched.wanted[1].operation, StoredDelta{"f4.delta", 40});
  EXPECT_EQ(patched.operations[4].kind, Kind::PatchFull);
  EXPECT_EQ(patched.operations[3].kind, Kind::PatchDelta);
  EXPECT_EQ(patched.delta_files.at(patched.operations[3].delta), "f4.delta");
  EXPECT_EQ(patched.patch_bytes, 100u + 2 + 300 + 40 + 500 + 6);
}

TEST(Planner, AnUpToDateClientGetsNothingAndAnEmptyOneGetsEverything) {
  TempDir release_dir;
  write_file(release_dir / "a", "1");
  write_file(release_dir / "b" / "c", "22");
  auto release = Release::load(release_dir.path(), {}, {});
  ASSERT_TRUE(release);
  FakeDeltas deltas;
  const Plan nothing = plan_patches((*release)->manifest(), **release, deltas, 4);
  EXPECT_TRUE(nothing.operations.empty());
  EXPECT_EQ(nothing.patch_bytes, 0u);
  const Plan everything = plan_patches(Manifest{}, **release, deltas, 4);
  EXPECT_EQ(everything.operations.size(), 2u);
  EXPECT_EQ(everything.patch_bytes, 3u);
  EXPECT_TRUE(deltas.asked.empty());
}

TEST(Planner, PreparesTheDeltasFromEachPreviousReleaseOnce) {
  TempDir release_dir;
  TempDir one;
  TempDir two;
  write_file(release_dir / "same", "same everywhere");
  write_file(release_dir / "changed", "version 3");
  write_file(release_dir / "dir" / "moved_here", "moved");
  write_file(one / "same", "same everywhere");
  write_file(one / "changed", "version 1");
  write_file(one / "dir" / "dropped", "not in the release");
  write_file(one / "moved_away", "moved");
  write_file(two / "changed", "version 2");
  write_file(two / "copy" / "changed", "version 2");
  write_file(two / "dir" / "moved_here", "version 2");  // the same content as two/changed
  const std::vector<fs::path> previous = {one.path(), two.path()};
  auto release = Release::load(release_dir.path(), previous, {});
  ASSERT_TRUE(release) << release.error().to_string();

  FakeDeltas deltas;
  deltas.sizes = {{"changed", 1}, {"moved_here", 1}};
  const PreparedDeltas prepared = prepare_deltas(**release, deltas, 2);
  // A path of a previous release that the release holds with other content: "changed" from
  // versions 1 and 2, and "dir/moved_here" from version 2. Each old content is read from the
  // first file that holds it, each new one from the release.
  std::sort(deltas.asked.begin(), deltas.asked.end());
  std::vector<std::pair<fs::path, fs::path>> expected = {
      {one / "changed", release_dir / "changed"},
      {two / "changed", release_dir / "changed"},
      {two / "changed", release_dir / "dir" / "moved_here"},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(prepared.ready.size(), 3u);
  EXPECT_TRUE(prepared.failures.empty());
  EXPECT_EQ(deltas.asked, expected);

  // Without previous releases there is nothing to prepare.
  auto alone = Release::load(release_dir.path(), {}, {});
  ASSERT_TRUE(alone);
  EXPECT_TRUE(prepare_deltas(**alone, deltas, 2).ready.empty());
}

TEST(Planner, FetchesDeltasOnSeveralThreadsInOrderAndGoesOnAfterAFailure) {
  std::vector<DeltaRequest> requests;
  FakeDeltas deltas;
  for (int i = 0; i < 50; ++i) {
    const std::string name = "f" + std::to_string(i);
    requests.push_back({"old/" + name, Digest{}, "new/" + name, Digest{}});
    deltas.sizes[name] = static_cast<std::uint64_t>(i);
  }
  const auto stored = fetch_deltas(requests, deltas, 4);
  ASSERT_EQ(stored.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ASSERT_TRUE(stored[i]) << stored[i].error().to_string();
    EXPECT_EQ(stored[i]->file, "new/f" + std::to_string(i) + ".delta");
    EXPECT_EQ(stored[i]->size, i);
  }
  EXPECT_EQ(deltas.asked.size(), requests.size());
  EXPECT_TRUE(fetch_deltas({}, deltas, 4).empty());

  // A failure is that request's alone: every other delta is fetched, in its place.
  requests[10].new_file = "new/fails";
  deltas.asked.clear();
  const auto failed = fetch_deltas(requests, deltas, 3);
  ASSERT_EQ(failed.size(), requests.size());
  ASSERT_FALSE(failed[10]);
  EXPECT_EQ(failed[10].error().to_string(), "cannot encode new/fails");
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (i == 10) continue;
    ASSERT_TRUE(failed[i]) << failed[i].error().to_string();
    EXPECT_EQ(failed[i]->file, "new/f" + std::to_string(i) + ".delta");
  }
  EXPECT_EQ(deltas.asked.size(), requests.size());
}

// A release whose file "fails" changed since the previous one, as did "changed".
struct ReleaseWithAFailingDelta {
  TempDir release_dir;
  TempDir previous_dir;
  std::shared_ptr<const Release> release;

  ReleaseWithAFailingDelta() {
    write_file(release_dir / "fails", "new content that cannot be encoded");
    write_file(release_dir / "changed", "version 2");
    write_file(previous_dir / "fails", "old content");
    write_file(previous_dir / "changed", "version 1");
    const std::vector<fs::path> previous = {previous_dir.path()};
    auto loaded = Release::load(release_dir.path(), previous, {});
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    if (loaded) release = std::move(loaded).value();
  }
};

TEST(Planner, AFailedDeltaSendsTheWholeFile) {
  const ReleaseWithAFailingDelta fixture;
  ASSERT_TRUE(fixture.release);
  Manifest client;
  for (const char* name : {"fails", "changed"}) {
    client.entries[ManifestPath{name}] = entry_of(fixture.previous_dir / name);
  }
  FakeDeltas deltas;
  deltas.sizes = {{"changed", 1}};
  const Plan plan = plan_and_encode(client, *fixture.release, deltas);
  const std::vector<Sent> expected = {
      {Kind::PatchDelta, "changed", (fixture.release_dir / "changed").string() + ".delta", 1},
      {Kind::PatchFull, "fails", fixture.release_dir / "fails", 34},
  };
  EXPECT_EQ(sent(plan, *fixture.release), expected);
  EXPECT_EQ(plan.patch_bytes, 35u);
  ASSERT_EQ(plan.delta_failures.size(), 1u);
  EXPECT_EQ(plan.delta_failures[0].to_string(),
            "cannot encode " + (fixture.release_dir / "fails").string());
}

TEST(Planner, PreparingGoesOnPastAFailedDelta) {
  const ReleaseWithAFailingDelta fixture;
  ASSERT_TRUE(fixture.release);
  FakeDeltas deltas;
  deltas.sizes = {{"changed", 1}};
  const PreparedDeltas prepared = prepare_deltas(*fixture.release, deltas, 2);
  EXPECT_EQ(prepared.ready.size(), 1u);
  ASSERT_EQ(prepared.failures.size(), 1u);
  EXPECT_EQ(prepared.failures[0].to_string(),
            "cannot encode " + (fixture.release_dir / "fails").string());
  EXPECT_EQ(deltas.asked.size(), 2u);
}

}  // namespace
}  // namespace lumbrake::server
