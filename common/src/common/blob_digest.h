// The git blob digest of a file: SHA-1 over "blob <size>", a zero byte and the content, the
// object identifier git gives the same content.
//
// Thread safety: plain functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/manifest.h"
#include "common/result.h"

namespace lumbrake {

// The blob digest of the file at `file_path`.
Result<Digest> blob_digest(const std::filesystem::path& file_path);

// A file's digest and its size, queried again after hashing: what a manifest entry records.
Result<ManifestEntry> hash_file(const std::filesystem::path& file_path);

// How far a writer has come with a file that a reader follows (hash_file_as_written): the bytes
// written from its start, and whether it is done (or gave up). One writer and one reader, on
// two threads.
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

// The entry hash_file gives for a file that is being written with `size` bytes, read back as the
// writer goes: each part as soon as `progress` says it is written, so that hashing overlaps with
// writing. Nothing (and no error) when the file did not end up as `size` bytes written whole
// (the writer failed, or someone else changed the file): the caller then hashes it afresh.
Result<std::optional<ManifestEntry>> hash_file_as_written(const std::filesystem::path& file_path,
                                                          std::uint64_t size,
                                                          const WriteProgress& progress);

}  // namespace lumbrake
