// WriteProgress: how far a writer has come with a file that a reader on another thread follows
// (hash_file_as_written, common/blob_digest.h): the bytes written from its start, and whether the
// writer is done (or gave up).
//
// Thread safety: one writer and one reader, on two threads; the state is one atomic, which the
// writer sets after each write and the reader waits on.
#pragma once

#include <atomic>
#include <cstdint>

namespace lumbrake {

class WriteProgress {
 public:
  void written(std::uint64_t bytes);
  void done();
  // Waits until more than `bytes` are written, or the writer is done; returns the bytes written.
  std::uint64_t wait_beyond(std::uint64_t bytes) const;
  // Waits until the writer is done.
  void wait_done() const;

 private:
  static constexpr std::uint64_t kDone = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> state_{0};  // bytes written, and kDone
};

}  // namespace lumbrake
