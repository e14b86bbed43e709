// The three changes a patch server makes to the install directory, and the manifest following
// each of them:
//   add     writes a whole file, replacing whatever stood at its path;
//   remove  removes a path, then its parent directory when that became empty;
//   patch   rewrites an existing regular file from a Diff (whole data or a VCDIFF delta).
// Every failure is the code of the failing step (EA010, EA018 to EA034) around the system's or
// the decoder's error, a failed allocation included ("out of memory"). Changes made before a
// failing step stay on disk.
//
// No large file is held in memory whole: the content of an add and the diff of a patch come in
// pieces (FileChange), as they arrive. An added file is written in place as its pieces come; a
// patched file is rebuilt in a new file beside it, which replaces it (by a rename, with the old
// file's permission bits) only once it is complete, so the old file stays whole until then; a
// small diff of a small file is taken whole, applied in memory and the result written over the
// old file in place (PatchOptions).
// Every written file is read back for its manifest entry; a large one whose size is known before
// it is written is read back while it is written (ReadBack).
//
// Modes: a file written over keeps its permission bits. A file that the add creates (nothing, or
// something other than a regular file, stood at its path) gets 0777 before the umask when its
// content begins with the ELF magic (7F 45 4C 46) or with "#!", so that installed programs and
// scripts can be run, and 0666 before the umask otherwise; new directories get 0777 before it.
//
// Thread safety: blocking calls on plain values; the caller owns the manifest, which a
// FileChange changes in finish(). A read-back that follows the writes runs on a thread of its
// own, joined before the entry is recorded (or when the change is dropped).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "client/tuning.h"
#include "common/manifest.h"
#include "common/result.h"
#include "common/write_progress.h"
#include "protocol/messages.h"
#include "vcdiff/decoder.h"

namespace lumbrake::client {

// A change of one file whose new data comes in pieces: begin_add or begin_patch takes the steps
// before any data, write() takes each piece, finish() completes the file and records its entry.
// A change dropped before finish() leaves an added file partly written and a patched file as it
// was.
class FileChange {
 public:
  virtual ~FileChange() = default;
  virtual Status write(std::span<const std::uint8_t> piece) = 0;
  virtual Status finish() = 0;
};

// How a patch goes about it. A diff smaller than `whole_diff` is taken whole before anything is
// written; when its new content is at most `in_place_content` bytes, that content is built in
// memory and written over the old file in place (a new file renamed over the old one costs a new
// inode and its page cache, and ext4 starts writing back a file renamed over another at once).
// Every other patch builds its new file beside the old one, reading the old file as `decode`
// says.
struct PatchOptions {
  std::uint64_t whole_diff = tuning::kWholeDiff;
  std::uint64_t in_place_content = tuning::kInPlaceContent;
  vcdiff::DecodeOptions decode;
};

// An add of `size` bytes at `path`.
Result<std::unique_ptr<FileChange>> begin_add(Manifest& manifest,
                                              const std::filesystem::path& install_path,
                                              const ManifestPath& path, std::uint64_t size);

// A patch of the file at `path` by a diff of `kind` and `size` bytes.
Result<std::unique_ptr<FileChange>> begin_patch(Manifest& manifest,
                                                const std::filesystem::path& install_path,
                                                const ManifestPath& path, DiffKind kind,
                                                std::uint64_t size,
                                                const PatchOptions& options = {});

// The same changes with their data in memory.
Status add_path(Manifest& manifest, const std::filesystem::path& install_path,
                const ManifestPath& path, std::span<const std::uint8_t> data);
Status patch_path(Manifest& manifest, const std::filesystem::path& install_path,
                  const ManifestPath& path, const Diff& diff, const PatchOptions& options = {});

Status remove_path(Manifest& manifest, const std::filesystem::path& install_path,
                   const ManifestPath& path);

// Reads a file back for its manifest entry. A file of kFollowedBytes or more whose size is known
// before it is written is read back while it is written: a second thread hashes each part as
// soon as it is on disk (in the page cache), so that hashing overlaps with writing.
class ReadBack {
 public:
  static constexpr std::uint64_t kFollowedBytes = tuning::kFollowedBytes;

  ReadBack() = default;
  ReadBack(const ReadBack&) = delete;
  ReadBack& operator=(const ReadBack&) = delete;
  ~ReadBack();

  // `file` is about to be written from its start with `size` bytes.
  void follow(const std::filesystem::path& file, std::uint64_t size);
  // The file holds `bytes` bytes of its new content from its start.
  void written(std::uint64_t bytes) { progress_.written(bytes); }
  // Waits until the reading back of the file as it was written has ended (the writer is done).
  void wait();
  // The entry of `file` as read back: the one taken while it was written, if that read it whole
  // as written, else the file hashed now.
  Result<ManifestEntry> entry(const std::filesystem::path& file);

 private:
  void stop();

  WriteProgress progress_;  // set by the writer, waited on by the reader thread
  std::optional<std::thread> reader_;
  // Set by the reader thread; read by the writer only once it has joined that thread (stop()).
  Result<std::optional<ManifestEntry>> followed_ = std::optional<ManifestEntry>();
};

}  // namespace lumbrake::client
