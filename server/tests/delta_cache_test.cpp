// Deltas encoded once, kept by the two contents' digests, and read back from the cache.
#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace lumbrake::server
