// DeltaCache: VCDIFF deltas between two contents, encoded once and kept as files named by the
// two digests ("<old>-<new>.vcdiff") in one directory, so that every client on the same old
// version costs one encode, also across restarts.
//
// A delta is encoded from the files a piece at a time and written as it is encoded, under a
// temporary name beside its own, and then linked to its own name: nobody reads a part-written
// delta, and when two encode the same delta at once (also two servers sharing the directory on
// a network file system) the first to name it wins and a stored delta is never replaced. A
// failed encode leaves no file.
//
// Encodes run on threads of the cache's own, as many as it may encode at once. One pair is
// encoded once at a time however many ask for it: a second asker waits for the first one's
// encode. An encode asked for with request() stops (waiting for its turn, or at its next piece)
// once nobody waits for it any more: the session of a client that left encodes nothing more.
// The encodes that request() starts (those clients ask for) take at most half of the memory
// budget together; the other half is for delta(), the release's own deltas, so that clients
// cannot take more than that whatever they claim to hold.
//
// EncodeBudget bounds the encodes that run at once: by a count (the cores) and by the memory
// they take together, which each encode estimates from its files' sizes before it starts.
//
// The directory is held to a size: once what it holds passes the limit, the deltas used least
// recently (by their modification time, which a use renews) are removed down to nine tenths of
// it, but never those kept for the release being served (keep()). Several servers may share the
// directory: each counts what is there when it removes, a delta removed while another server
// sends it is still read to its end (an open file outlives its name), and a session whose delta
// is gone by the time it sends sends the whole file.
//
// Thread safety: every member of DeltaCache may be called from several threads at once; so may
// EncodeBudget's admit() and the release of its grants. A DeltaCache::Pending is used by one
// task at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "common/asio.h"
#include "common/mutex.h"
#include "server/planner.h"
#include "server/tuning.h"
#include "vcdiff/encoder.h"

namespace lumbrake::server {

// Encodes at once: at most `encodes` of them, whose memory estimates add up to at most `memory`
// bytes. An encode waits for its turn in the order it came (so that a large one is not passed
// over for ever by small ones) until a slot is free and its estimate fits beside those running;
// when none is running it goes ahead whatever its estimate.
class EncodeBudget {
 public:
  // The memory of the encodes at once unless the operator says otherwise (serve
  // --encode-memory). An encode estimated beyond it runs alone; smaller encodes share it.
  static constexpr std::uint64_t kDefaultMemory = tuning::kEncodeMemory;

  EncodeBudget(std::size_t encodes, std::uint64_t memory);

  // An admitted encode's share, given back when the grant goes.
  class Grant {
   public:
    Grant(Grant&& other) noexcept : budget_(other.budget_), memory_(other.memory_) {
      other.budget_ = nullptr;
    }
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    Grant& operator=(Grant&&) = delete;
    ~Grant();

   private:
    friend class EncodeBudget;
    Grant(EncodeBudget& budget, std::uint64_t memory) : budget_(&budget), memory_(memory) {}
    EncodeBudget* budget_;  // null once moved from
    std::uint64_t memory_;
  };

  // Waits for the turn of an encode estimated at `memory` bytes.
  Grant admit(std::uint64_t memory);
  // The same, unless `stop` is set first (which wake() makes the waiters see): nothing then.
  // With `share` the encode fits only beside the running ones within that many bytes of the
  // budget (and still goes ahead when none runs).
  std::optional<Grant> admit(std::uint64_t memory, const std::atomic<bool>& stop,
                             std::uint64_t share = UINT64_MAX);
  // Has every waiter look at its stop flag again.
  void wake();

  // How many encodes wait, and how many run.
  std::size_t waiting() const;
  std::size_t running() const;

 private:
  const std::size_t max_encodes_;
  const std::uint64_t max_memory_;
  mutable Mutex mutex_;
  std::condition_variable changed_;
  // The estimates of the encodes that wait, in their order.
  std::list<std::uint64_t> queue_ LB_GUARDED_BY(mutex_);
  std::size_t running_ LB_GUARDED_BY(mutex_) = 0;
  std::uint64_t memory_in_use_ LB_GUARDED_BY(mutex_) = 0;
};

// The two files a delta is encoded from, open, with the sizes and modification times they had
// when they were opened.
class DeltaInputs {
 public:
  // Fails with "cannot open|stat <path>" around the system's error, or "<path> is not a regular
  // file".
  static Result<DeltaInputs> open(const std::filesystem::path& old_file,
                                  const std::filesystem::path& new_file);

  std::uint64_t old_size() const;
  std::uint64_t new_size() const;

  // Encodes the delta into a new file beside `path` (common/binary_file.h,
  // write_temporary_beside), reading both files a piece at a time; returns the new file's name.
  // Fails, and leaves no file, when a file cannot be read or changes (in size or modification
  // time) while it is encoded, or when `stop` is set ("the encode was stopped", at the next
  // piece read or written).
  Result<std::filesystem::path> encode_beside(const std::filesystem::path& path,
                                              const vcdiff::EncodeOptions& options,
                                              const std::atomic<bool>& stop = kNeverStop);
  static const std::atomic<bool> kNeverStop;

  ~DeltaInputs();
  DeltaInputs(DeltaInputs&&) noexcept;
  DeltaInputs(const DeltaInputs&) = delete;
  DeltaInputs& operator=(const DeltaInputs&) = delete;
  DeltaInputs& operator=(DeltaInputs&&) = delete;

 private:
  class File;
  DeltaInputs(std::unique_ptr<File> old_file, std::unique_ptr<File> new_file);
  std::unique_ptr<File> old_;
  std::unique_ptr<File> new_;
};

class DeltaCache final : public DeltaSource {
  struct Job;

 public:
  // The size the directory is held to unless the operator says otherwise (serve --cache-limit).
  static constexpr std::uint64_t kDefaultLimit = tuning::kCacheLimit;

  // `directory` is created, with its parents, when the first delta is stored. Encodes at once are
  // bounded by `max_encodes` and `memory`, as EncodeBudget says; the directory by `limit` bytes.
  DeltaCache(std::filesystem::path directory, vcdiff::EncodeOptions options,
             std::size_t max_encodes, std::uint64_t memory = EncodeBudget::kDefaultMemory,
             std::uint64_t limit = kDefaultLimit);
  ~DeltaCache() override;
  DeltaCache(const DeltaCache&) = delete;
  DeltaCache& operator=(const DeltaCache&) = delete;

  // The stored delta, its use recorded (the file's modification time, renewed once a minute at
  // most).
  std::optional<StoredDelta> stored(const Digest& old_digest, const Digest& new_digest) override;
  // The stored delta, or one encoded now (or by whoever encodes it already); blocks.
  Result<StoredDelta> delta(const std::filesystem::path& old_file, const Digest& old_digest,
                            const std::filesystem::path& new_file,
                            const Digest& new_digest) override;

  // An encode asked for and not yet let go of. Dropping it lets go: an encode nobody holds
  // stops.
  class Pending {
   public:
    Pending(Pending&& other) noexcept;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    Pending& operator=(Pending&&) = delete;
    ~Pending();

    // The encode's outcome, once it has one (its time, encode_seconds, only for the request that
    // started it). Cancellable: the encode goes on until dropped.
    asio::awaitable<Result<StoredDelta>> wait();

   private:
    friend class DeltaCache;
    Pending(DeltaCache& cache, std::shared_ptr<Job> job, bool started)
        : cache_(&cache), job_(std::move(job)), started_(started) {}
    Result<StoredDelta> outcome() const LB_REQUIRES(cache_->mutex_);
    DeltaCache* cache_;  // null once moved from
    std::shared_ptr<Job> job_;
    bool started_;  // this request started the encode
    std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, bool)>> done_;
  };
  // Starts the encode of `request` on the cache's threads, within half of the memory budget, or
  // joins the one that runs already.
  Pending request(const DeltaRequest& request);

  // The deltas (files of this directory) never removed to make room: the release's own,
  // replacing those kept before.
  void keep(std::span<const std::filesystem::path> files);

  // The encodes under way or waiting, and what the directory held when last counted, for tests.
  std::size_t encodes() const;
  std::uint64_t counted_bytes() const;

 private:
  std::filesystem::path stored_name(const Digest& old_digest, const Digest& new_digest) const;
  Pending start(const DeltaRequest& request, std::uint64_t share);
  void run(const std::shared_ptr<Job>& job);
  Result<StoredDelta> encode(Job& job);
  void finish(const std::shared_ptr<Job>& job, Result<StoredDelta> result) LB_EXCLUDES(mutex_);
  void let_go(const std::shared_ptr<Job>& job) LB_EXCLUDES(mutex_);
  // Counts `added` bytes more in the directory, and makes room when that passes the limit.
  void account(std::uint64_t added) LB_EXCLUDES(mutex_);
  void make_room() LB_EXCLUDES(mutex_, making_room_);

  std::filesystem::path directory_;
  vcdiff::EncodeOptions options_;
  EncodeBudget budget_;
  const std::uint64_t requested_share_;  // of the budget, for request()
  const std::uint64_t limit_;
  // Guards what follows, and every Job's shared part (Job says which).
  mutable Mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Job>> jobs_ LB_GUARDED_BY(mutex_);  // by name
  std::set<std::filesystem::path> kept_ LB_GUARDED_BY(mutex_);
  // The directory's size as counted, plus what was added.
  std::optional<std::uint64_t> bytes_ LB_GUARDED_BY(mutex_);
  Mutex making_room_;           // one sweep of the directory at a time (it guards no member)
  asio::thread_pool encoders_;  // last: joined first, while the rest is whole
};

}  // namespace lumbrake::server
