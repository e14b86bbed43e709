// Release: the directory the server publishes, scanned once, with every older release it was
// told about indexed by content, so that a client's old file can be found by its digest.
//
// Thread safety: immutable once loaded; shared between sessions through
// std::shared_ptr<const Release> and read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/manifest.h"
#include "common/result.h"

namespace lumbrake::server {

class Release {
 public:
  // Scans `directory` and each of `previous` (as the client scans its install directory).
  static Result<std::shared_ptr<const Release>> load(
      const std::filesystem::path& directory, std::span<const std::filesystem::path> previous);

  const std::filesystem::path& directory() const { return directory_; }
  const Manifest& manifest() const { return manifest_; }
  const Digest& digest() const { return digest_; }
  // The size of every file of the release together.
  std::uint64_t total_bytes() const { return total_bytes_; }

  // The file of the release at `path` (a key of manifest()).
  std::filesystem::path file(const ManifestPath& path) const;
  // A file, in this release or a previous one, whose content has `digest` (this release's
  // own file first).
  std::optional<std::filesystem::path> content_with(const Digest& digest) const;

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
  Manifest manifest_;
  Digest digest_;
  std::uint64_t total_bytes_ = 0;
  std::map<Digest, std::filesystem::path> contents_;
  std::vector<Change> changes_;
};

}  // namespace lumbrake::server
