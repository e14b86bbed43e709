// Deltas encoded once, kept by the two contents' digests, and read back from the cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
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
#include "test_support/quic_peers.h"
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

// A file whose opening blocks until someone opens it for writing: an encode from it holds its
// encoding thread until the test lets it go (and then fails, as it is no regular file).
class Gate {
 public:
  explicit Gate(const fs::path& path) : path_(path) { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); }
  DeltaRequest request() const { return {path_, Digest{}, path_, Digest{}}; }
  void open() {
    opened_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(opened_, 0);
  }
  ~Gate() {
    if (opened_ >= 0) ::close(opened_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

 private:
  fs::path path_;
  int opened_ = -1;
};

DeltaRequest request_of(const Pair& pair) {
  return {pair.old_file, pair.old_digest, pair.new_file, pair.new_digest};
}

// Two sessions asking for one pair while it waits for its turn get one encode and its outcome;
// another pair is an encode of its own.
TEST(DeltaCache, OnePairAskedForTwiceIsEncodedOnce) {
  TempDir dir;
  const Pair pair = make_pair(dir, "a", 30);
  const Pair other = make_pair(dir, "b", 31);
  DeltaCache cache(dir / "deltas", {}, 1);
  Gate gate(dir / "gate");
  test_support::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    DeltaCache::Pending held = cache.request(gate.request());
    DeltaCache::Pending first = cache.request(request_of(pair));
    DeltaCache::Pending second = cache.request(request_of(pair));
    DeltaCache::Pending third = cache.request(request_of(other));
    EXPECT_EQ(cache.encodes(), 3u);  // the gate's, the pair's, the other's
    gate.open();
    const Result<StoredDelta> gated = co_await held.wait();
    EXPECT_FALSE(gated.has_value());
    const Result<StoredDelta> one = co_await first.wait();
    const Result<StoredDelta> two = co_await second.wait();
    const Result<StoredDelta> three = co_await third.wait();
    EXPECT_TRUE(one && two && three);
    if (!one || !two || !three) co_return;
    EXPECT_EQ(one->file, two->file);
    expect_decodes(*one, pair);
    expect_decodes(*three, other);
  });
  EXPECT_EQ(cache.encodes(), 0u);
  EXPECT_EQ(names_in(dir / "deltas").size(), 2u);
}

// An encode that nobody waits for any more does not run, and a later request starts anew; one
// let go of by one of two askers goes on for the other.
TEST(DeltaCache, AnEncodeNobodyWaitsForStops) {
  TempDir dir;
  const Pair dropped = make_pair(dir, "a", 32);
  const Pair shared = make_pair(dir, "b", 33);
  DeltaCache cache(dir / "deltas", {}, 1);
  Gate gate(dir / "gate");
  test_support::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    DeltaCache::Pending held = cache.request(gate.request());
    std::optional<DeltaCache::Pending> alone(cache.request(request_of(dropped)));
    std::optional<DeltaCache::Pending> leaving(cache.request(request_of(shared)));
    DeltaCache::Pending staying = cache.request(request_of(shared));
    alone.reset();
    leaving.reset();
    EXPECT_EQ(cache.encodes(), 2u);  // the gate's and the shared pair's
    gate.open();
    const Result<StoredDelta> gated = co_await held.wait();
    EXPECT_FALSE(gated.has_value());
    const Result<StoredDelta> kept = co_await staying.wait();
    EXPECT_TRUE(kept.has_value());
    if (kept) expect_decodes(*kept, shared);
  });
  EXPECT_FALSE(cache.stored(dropped.old_digest, dropped.new_digest).has_value());
  EXPECT_EQ(names_in(dir / "deltas").size(), 1u);
  test_support::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    DeltaCache::Pending again = cache.request(request_of(dropped));
    const Result<StoredDelta> encoded = co_await again.wait();
    EXPECT_TRUE(encoded.has_value());
    if (encoded) expect_decodes(*encoded, dropped);
  });
}

// An encode told to stop fails at its next piece and leaves no file.
TEST(DeltaCache, AStoppedEncodeLeavesNoFile) {
  TempDir dir;
  const Pair pair = make_pair(dir, "a", 34);
  fs::create_directories(dir / "out");
  auto inputs = DeltaInputs::open(pair.old_file, pair.new_file);
  ASSERT_TRUE(inputs);
  const std::atomic<bool> stop{true};
  auto stopped = inputs->encode_beside(dir / "out" / "a.vcdiff", {}, stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "the encode was stopped");
  EXPECT_TRUE(names_in(dir / "out").empty());
}

// A waiter whose stop is set leaves the queue, and those behind it move up.
TEST(EncodeBudget, AStoppedWaiterLeavesTheQueue) {
  EncodeBudget budget(1, 1000);
  std::optional<EncodeBudget::Grant> running(budget.admit(1));
  std::atomic<bool> stop{false};
  std::atomic<bool> refused{false};
  std::jthread stopped([&] { refused = !budget.admit(1, stop).has_value(); });
  std::atomic<bool> admitted{false};
  while (budget.waiting() < 1) std::this_thread::yield();
  std::jthread next([&] {
    const auto grant = budget.admit(1);
    admitted = true;
  });
  while (budget.waiting() < 2) std::this_thread::yield();
  stop = true;
  budget.wake();
  stopped.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(budget.waiting(), 1u);
  running.reset();
  next.join();
  EXPECT_TRUE(admitted);
  EXPECT_EQ(budget.running(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// An encode with a share of the budget fits only beside the running ones within it, and still
// goes ahead when none runs.
TEST(EncodeBudget, AShareHoldsAnEncodeToPartOfTheBudget) {
  EncodeBudget budget(4, 200);
  const std::atomic<bool> never{false};
  {
    const auto alone = budget.admit(150, never, 100);  // larger than its share, alone
    EXPECT_TRUE(alone.has_value());
  }
  std::optional<EncodeBudget::Grant> running(budget.admit(50));
  std::atomic<bool> admitted{false};
  std::jthread shared([&] {
    const auto grant = budget.admit(60, never, 100);
    admitted = grant.has_value();
  });
  while (budget.waiting() < 1) std::this_thread::yield();
  EXPECT_FALSE(admitted);  // 50 + 60 fit the budget, not the share
  EXPECT_EQ(budget.running(), 1u);
  running.reset();
  shared.join();
  EXPECT_TRUE(admitted);
}

// A name the cache gives the delta between these two digests.
fs::path delta_name(const fs::path& dir, char old_digit, char new_digit) {
  return dir / (std::string(40, old_digit) + "-" + std::string(40, new_digit) + ".vcdiff");
}

void write_used(const fs::path& file, std::size_t size, std::time_t used) {
  write_file(file, std::string(size, 'd'));
  const timespec times[2] = {{used, 0}, {used, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Past its limit the directory loses the deltas used least recently, down to nine tenths of the
// limit; a kept delta, one just used and what is no delta stay.
TEST(DeltaCache, TheDirectoryIsHeldToItsLimitByTheDeltasUsedLeast) {
  TempDir dir;
  const fs::path deltas = dir / "deltas";
  fs::create_directories(deltas);
  const std::time_t long_ago = 1'000'000'000;
  // Five deltas of 10,000 bytes, used in the order of their digits.
  for (char digit : {'1', '2', '3', '4', '5'}) {
    write_used(delta_name(deltas, digit, digit), 10'000, long_ago + (digit - '0'));
  }
  write_used(deltas / "notes.txt", 50'000, long_ago);
  write_used(deltas / ".something.vcdiff.tmp-abcdefgh", 50'000, long_ago);
  const Pair pair = make_pair(dir, "a", 35);
  // The deltas and the new one (a few hundred bytes) pass 40,000; nine tenths is 36,000.
  DeltaCache cache(deltas, {}, 1, EncodeBudget::kDefaultMemory, 40'000);
  const std::vector<fs::path> kept = {delta_name(deltas, '1', '1')};
  cache.keep(kept);
  const auto used = cache.stored(Digest::from_hex(std::string(40, '2')).value(),
                                 Digest::from_hex(std::string(40, '2')).value());
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(used->size, 10'000u);
  auto encoded = cache.delta(pair.old_file, pair.old_digest, pair.new_file, pair.new_digest);
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  // 3 and 4 were used least recently after 1, which is kept: removing both leaves 1, 2, 5 and
  // the new one, under 36,000.
  EXPECT_TRUE(fs::exists(delta_name(deltas, '1', '1')));
  EXPECT_TRUE(fs::exists(delta_name(deltas, '2', '2')));
  EXPECT_FALSE(fs::exists(delta_name(deltas, '3', '3')));
  EXPECT_FALSE(fs::exists(delta_name(deltas, '4', '4')));
  EXPECT_TRUE(fs::exists(delta_name(deltas, '5', '5')));
  EXPECT_TRUE(fs::exists(encoded->file));
  EXPECT_TRUE(fs::exists(deltas / "notes.txt"));
  EXPECT_TRUE(fs::exists(deltas / ".something.vcdiff.tmp-abcdefgh"));
  EXPECT_EQ(cache.counted_bytes(), 30'000 + encoded->size);
}

}  // namespace
}  // namespace lumbrake::server
