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
// EncodeBudget bounds the encodes that run at once: by a count (the cores) and by the memory
// they take together, which each encode estimates from its files' sizes before it starts.
//
// Thread safety: delta() may run on several threads at once; so may EncodeBudget's admit() and
// the release of its grants.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "server/planner.h"
#include "vcdiff/encoder.h"

namespace lumbrake::server {

// Encodes at once: at most `encodes` of them, whose memory estimates add up to at most `memory`
// bytes. An encode waits for its turn in the order it came (so that a large one is not passed
// over for ever by small ones) until a slot is free and its estimate fits beside those running;
// when none is running it goes ahead whatever its estimate.
class EncodeBudget {
 public:
  // The memory of the encodes at once unless the operator says otherwise (serve
  // --encode-memory). An encode of files larger than the source window is estimated at about
  // 850 MiB with LZMA (it took 200 MiB on the incompressible data of a pair of 6 GiB), more than
  // this: it runs alone, and the server's peak stays within 1 GiB while it encodes the delta of
  // files of any size. Smaller encodes share the budget.
  static constexpr std::uint64_t kDefaultMemory = std::uint64_t{768} << 20;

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

  // How many encodes wait, and how many run.
  std::size_t waiting() const;
  std::size_t running() const;

 private:
  const std::size_t max_encodes_;
  const std::uint64_t max_memory_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ticket_ = 0;  // the turn of the next encode that asks
  std::uint64_t serving_ = 0;      // the turn of the encode at the head of the queue
  std::size_t running_ = 0;
  std::uint64_t memory_in_use_ = 0;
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
  // time) while it is encoded.
  Result<std::filesystem::path> encode_beside(const std::filesystem::path& path,
                                              const vcdiff::EncodeOptions& options);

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
 public:
  // `directory` is created, with its parents, when the first delta is stored. Encodes at once are
  // bounded by `max_encodes` and `memory`, as EncodeBudget says.
  DeltaCache(std::filesystem::path directory, vcdiff::EncodeOptions options,
             std::size_t max_encodes, std::uint64_t memory = EncodeBudget::kDefaultMemory);

  Result<StoredDelta> delta(const std::filesystem::path& old_file, const Digest& old_digest,
                            const std::filesystem::path& new_file,
                            const Digest& new_digest) override;

 private:
  Result<StoredDelta> encode(const std::filesystem::path& old_file,
                             const std::filesystem::path& new_file,
                             const std::filesystem::path& stored);

  std::filesystem::path directory_;
  vcdiff::EncodeOptions options_;
  EncodeBudget budget_;
};

}  // namespace lumbrake::server
