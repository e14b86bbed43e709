// The three changes a patch server makes to the install directory, and the manifest following
// each of them:
//   add_path     writes a whole file, replacing whatever stood at its path;
//   remove_path  removes a path, then its parent directory when that became empty;
//   patch_path   rewrites an existing regular file from a Diff (whole data or a VCDIFF delta).
// Every failure is the code of the failing step (EA010, EA018 to EA034) around the system's or
// the decoder's error. Files are written in place with permission bits 0666, new directories
// get 0777 (both before the umask). Changes made before a failing step stay on disk.
//
// Thread safety: blocking calls on plain values; the caller owns the manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "common/manifest.h"
#include "common/result.h"
#include "protocol/messages.h"

namespace lumbrake::client {

Status add_path(Manifest& manifest, const std::filesystem::path& install_path,
                const ManifestPath& path, std::span<const std::uint8_t> data);

Status remove_path(Manifest& manifest, const std::filesystem::path& install_path,
                   const ManifestPath& path);

Status patch_path(Manifest& manifest, const std::filesystem::path& install_path,
                  const ManifestPath& path, const Diff& diff);

// Writes a file's new content and reads it back for its manifest entry. Large content is read
// back while it is written: a second thread hashes each part as soon as it is on disk (in the
// page cache), so that hashing overlaps with writing.
class ReadBack {
 public:
  // Content of at least this many bytes is read back as it is written.
  static constexpr std::size_t kFollowedBytes = std::size_t{8} << 20;

  // Writes `content` to `file` as write_binary_file does (mode 0666 before the umask).
  Status write(const std::filesystem::path& file, std::span<const std::uint8_t> content);
  // The entry of `file` read back from disk: the one taken while write() wrote it whole, else
  // (small content, a read-back that failed, or the file changed meanwhile) the file hashed now.
  Result<ManifestEntry> entry(const std::filesystem::path& file);

 private:
  std::optional<ManifestEntry> followed_;  // what the last write() read back whole
};

// Replaces the content of `file` with what `diff` makes of it, written by `read_back`. The whole
// new content is built before anything is written, so the file is untouched when reading or
// decoding fails.
Status apply_diff(const Diff& diff, const std::filesystem::path& file, ReadBack& read_back);

}  // namespace lumbrake::client
