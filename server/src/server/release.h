// Release: the directory the server publishes, scanned once, with every older release it was
// told about indexed by content, so that a client's old file can be found by its digest.
//
// Thread safety: immutable once loaded; shared between sessions through
// std::shared_ptr<const Release> and read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/manifest.h"
#include "common/result.h"
#include "common/scan.h"

namespace lumbrake::server {

// Receives one line of text, without the line break.
using LogLine = std::function<void(const std::string&)>;

// The warning for a link that the scan of a release left out: "warning: leaving out the link
// PATH -> TARGET: " and why.
std::string skipped_link_warning(const SkippedLink& link);

class Release {
 public:
  // Scans `directory` and each of `previous` (scan_contained_dir: as the client scans its
  // install directory, but a symbolic link is followed only to a place inside the directory
  // that holds it). Each link left out is told to `warn` (unless it is empty), one line each.
  static Result<std::shared_ptr<const Release>> load(
      const std::filesystem::path& directory, std::span<const std::filesystem::path> previous,
      const LogLine& warn);

  const std::filesystem::path& directory() const { return directory_; }
  // directory() with every link resolved: where a file of the release must turn out to be
  // when it is opened.
  const std::filesystem::path& real_directory() const { return real_directory_; }
  const Manifest& manifest() const { return manifest_; }
  const Digest& digest() const { return digest_; }
  // The size of every file of the release together.
  std::uint64_t total_bytes() const { return total_bytes_; }
  // The largest manifest of this release and its previous ones: the most entries one of them
  // has, and the most bytes their paths hold together (what a client's manifest is held to).
  struct ManifestSize {
    std::uint64_t entries = 0;
    std::uint64_t path_bytes = 0;
  };
  ManifestSize largest_manifest() const { return largest_manifest_; }

  // The file of the release at `path` (a key of manifest()).
  std::filesystem::path file(const ManifestPath& path) const;
  // Succeeds when the file open at `fd`, opened by the path `opened_as`, lies inside
  // real_directory() by where it really is, so that a file swapped after the load for a link
  // that leads out of the release is not read; fails with "OPENED_AS lies outside the release",
  // or when the system cannot tell where the file is.
  Status check_inside(int fd, const std::filesystem::path& opened_as) const;
  // A file, in this release or a previous one, whose content has `digest` (this release's
  // own file first).
  std::optional<std::filesystem::path> content_with(const Digest& digest) const;
  // content_with(digest) when a previous release held that content: what a client's file may be
  // patched from. A client that claims content only the current release has (at another path),
  // or that was never published, gets the whole file.
  std::optional<std::filesystem::path> old_content_with(const Digest& digest) const;

  // One content of a path in a previous release, and the other content that this release has
  // at the same path.
  struct Change {
    Digest from;
    Digest to;
    friend auto operator<=>(const Change&, const Change&) = default;
  };
  // Every such change, each pair of contents once: the deltas that clients of the previous
  // releases will ask for.
  const std::vector<Change>& changes_since_previous() const { return changes_; }

 private:
  Release() = default;

  std::filesystem::path directory_;
  std::filesystem::path real_directory_;
  Manifest manifest_;
  Digest digest_;
  std::uint64_t total_bytes_ = 0;
  ManifestSize largest_manifest_;
  struct Content {
    std::filesystem::path file;
    bool in_previous = false;  // a previous release held it
  };
  std::map<Digest, Content> contents_;
  std::vector<Change> changes_;
};

}  // namespace lumbrake::server
