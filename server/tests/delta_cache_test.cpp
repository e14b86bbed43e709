// Deltas encoded once, kept by the two contents' digests, and read back from the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/binary_file.h"
#include "common/blob_digest.h"
#include "server/delta_cache.h"
#include "test_support/temp_dir.h"
#include "vcdiff/decoder.h"

namespace lumbrake::server {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

struct Pair {
  fs::path old_file;
  Digest old_digest;
  fs::path new_file;
  Digest new_digest;
};

Pair make_pair(const TempDir& dir, const std::string& name, unsigned seed) {
  const std::string old_content = test_support::pseudo_random_content(200'000, seed);
  std::string new_content = old_content;
  new_content.replace(1'000, 4, "EDIT");
  new_content += "appended";
  write_file(dir / (name + ".old"), old_content);
  write_file(dir / (name + ".new"), new_content);
  Pair pair{dir / (name + ".old"), {}, dir / (name + ".new"), {}};
  pair.old_digest = blob_digest(pair.old_file).value();
  pair.new_digest = blob_digest(pair.new_file).value();
  return pair;
}

void expect_decodes(const StoredDelta& stored, const Pair& pair) {
  const auto delta = read_binary_file(stored.file).value();
  EXPECT_EQ(delta.size(), stored.size);
  const auto decoded = vcdiff::decode(read_binary_file(pair.old_file).value(), delta);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, read_binary_file(pair.new_file).value());
}

TEST(DeltaCache, EncodesOnceAndThenReadsTheStoredDelta) {
  TempDir dir;
  const Pair pair = make_pair(dir, "a", 1);
  DeltaCache cache(dir / "cache" / "deltas", {}, 2);
  auto first = cache.delta(pair.old_file, pair.old_digest, pair.new_file, pair.new_digest);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->file,
            dir / "cache" / "deltas" /
                (pair.old_digest.to_hex() + "-" + pair.new_digest.to_hex() + ".vcdiff"));
  EXPECT_LT(first->size, 1'000u);
  expect_decodes(*first, pair);

  // The stored delta answers from now on: the files are no longer read.
  fs::remove(pair.old_file);
  fs::remove(pair.new_file);
  auto again = cache.delta(pair.old_file, pair.old_digest, pair.new_file, pair.new_digest);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->file, first->file);
  EXPECT_EQ(again->size, first->size);
}

TEST(DeltaCache, ManyThreadsWithOneEncodeAtATimeGetEveryDelta) {
  TempDir dir;
  std::vector<Pair> pairs;
  for (int i = 0; i < 6; ++i)
    pairs.push_back(make_pair(dir, "f" + std::to_string(i), 10u + static_cast<unsigned>(i)));
  DeltaCache cache(dir / "deltas", {}, 1);
  // Each pair is asked for by two threads at once.
  std::vector<std::optional<Result<StoredDelta>>> results(pairs.size() * 2);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        const Pair& pair = pairs[i / 2];
        results[i].emplace(
            cache.delta(pair.old_file, pair.old_digest, pair.new_file, pair.new_digest));
      });
    }
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(*results[i]) << results[i]->error().to_string();
    expect_decodes(**results[i], pairs[i / 2]);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "deltas"), fs::directory_iterator()), 6);
}

TEST(DeltaCache, AMissingFileFailsAndStoresNothing) {
  TempDir dir;
  const Pair pair = make_pair(dir, "a", 3);
  fs::remove(pair.old_file);
  DeltaCache cache(dir / "deltas", {}, 1);
  auto missing = cache.delta(pair.old_file, pair.old_digest, pair.new_file, pair.new_digest);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find(pair.old_file.string()), std::string::npos)
      << missing.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "deltas"));
  // The encode slot was given back: the next delta is encoded.
  const Pair other = make_pair(dir, "b", 4);
  EXPECT_TRUE(cache.delta(other.old_file, other.old_digest, other.new_file, other.new_digest));
}

// The names in `dir`.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DeltaCache, TheDeltaIsWrittenBesideItsNameAndNamedOnceComplete) {
  TempDir dir;
  const Pair pair = make_pair(dir, "a", 5);
  fs::create_directories(dir / "out");
  const fs::path name = dir / "out" / "a.vcdiff";
  auto inputs = DeltaInputs::open(pair.old_file, pair.new_file);
  ASSERT_TRUE(inputs) << inputs.error().to_string();
  EXPECT_EQ(inputs->old_size(), fs::file_size(pair.old_file));
  EXPECT_EQ(inputs->new_size(), fs::file_size(pair.new_file));
  auto written = inputs->encode_beside(name, {});
  ASSERT_TRUE(written) << written.error().to_string();
  // Complete under a temporary name beside its own, which nobody has seen yet.
  EXPECT_EQ(written->parent_path(), name.parent_path());
  EXPECT_EQ(written->filename().string().rfind(".a.vcdiff.tmp-", 0), 0u) << *written;
  EXPECT_FALSE(fs::exists(name));
  expect_decodes({*written, fs::file_size(*written)}, pair);
}

TEST(DeltaCache, AFailedEncodeLeavesNoFile) {
  TempDir dir;
  const Pair pair = make_pair(dir, "a", 6);
  DeltaCache cache(dir / "deltas", {}, 2);
  // A directory where the new file was: it opens, and cannot be read by position.
  fs::remove(pair.new_file);
  fs::create_directories(pair.new_file);
  auto unreadable = cache.delta(pair.old_file, pair.old_digest, pair.new_file, pair.new_digest);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string(), "encoding the delta from " + pair.old_file.string() +
                                                " to " + pair.new_file.string() + ": " +
                                                pair.new_file.string() + " is not a regular file");
  EXPECT_FALSE(fs::exists(dir / "deltas"));

  // A file that changes while it is encoded: here between opening and encoding.
  const Pair other = make_pair(dir, "b", 7);
  auto inputs = DeltaInputs::open(other.old_file, other.new_file);
  ASSERT_TRUE(inputs);
  std::ofstream(other.new_file, std::ios::app) << "more";
  fs::create_directories(dir / "deltas");
  auto changed = inputs->encode_beside(dir / "deltas" / "b.vcdiff", {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(), other.new_file.string() + " changed while it was read");
  EXPECT_TRUE(names_in(dir / "deltas").empty());
}

TEST(EncodeBudget, AdmitsWhatFitsBesideTheRunningEncodes) {
  EncodeBudget budget(4, 100);
  {
    // Two that fit together run at once; one alone larger than the budget runs too.
    const auto first = budget.admit(40);
    const auto second = budget.admit(60);
    EXPECT_EQ(budget.running(), 2u);
  }
  {
    const auto large = budget.admit(500);
    EXPECT_EQ(budget.running(), 1u);
  }
  EXPECT_EQ(budget.running(), 0u);

  // One that does not fit beside a running encode waits for it to end, and so does a smaller
  // one that came after it, though it would fit: each is admitted only once the running one has
  // ended (recorded as it is admitted; the two then run side by side).
  std::optional<EncodeBudget::Grant> running(budget.admit(70));
  std::atomic<bool> released{false};
  std::atomic<bool> larger_waited{false};
  std::atomic<bool> smaller_waited{false};
  const auto waiter = [&](std::uint64_t memory, std::atomic<bool>& waited) {
    return std::jthread([&, memory] {
      const auto grant = budget.admit(memory);
      waited = released.load();
    });
  };
  std::jthread larger = waiter(50, larger_waited);
  while (budget.waiting() < 1) std::this_thread::yield();
  std::jthread smaller = waiter(10, smaller_waited);
  while (budget.waiting() < 2) std::this_thread::yield();
  EXPECT_EQ(budget.running(), 1u);
  released = true;
  running.reset();
  larger.join();
  smaller.join();
  EXPECT_TRUE(larger_waited);
  EXPECT_TRUE(smaller_waited) << "the smaller one went ahead of the one before it";
  EXPECT_EQ(budget.running(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(EncodeBudget, AdmitsNoMoreEncodesThanItsCount) {
  EncodeBudget budget(1, 1000);
  std::optional<EncodeBudget::Grant> running(budget.admit(1));
  std::atomic<bool> admitted = false;
  std::jthread second([&] {
    const auto grant = budget.admit(1);
    admitted = true;
  });
  while (budget.waiting() < 1) std::this_thread::yield();
  EXPECT_FALSE(admitted);
  running.reset();
  second.join();
  EXPECT_TRUE(admitted);
}

TEST(DeltaCache, ABudgetSmallerThanAnyEncodeStillEncodesEveryDelta) {
  TempDir dir;
  std::vector<Pair> pairs;
  for (int i = 0; i < 4; ++i)
    pairs.push_back(make_pair(dir, "f" + std::to_string(i), 20u + static_cast<unsigned>(i)));
  DeltaCache cache(dir / "deltas", {}, 4, 1);
  std::vector<std::optional<Result<StoredDelta>>> results(pairs.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      threads.emplace_back([&, i] {
        const Pair& pair = pairs[i];
        results[i].emplace(
            cache.delta(pair.old_file, pair.old_digest, pair.new_file, pair.new_digest));
      });
    }
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_TRUE(*results[i]) << results[i]->error().to_string();
    expect_decodes(**results[i], pairs[i]);
  }
  EXPECT_EQ(names_in(dir / "deltas").size(), pairs.size());
}

}  // namespace
}  // namespace lumbrake::server
