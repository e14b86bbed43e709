#include "server/release.h"
#include "common/scan.h"

#include <algorithm>

#include <fmt/format.h>

namespace lumbrake::server {
namespace {

std::filesystem::path file_in(const std::filesystem::path& directory, const ManifestPath& path) {
  return directory / std::filesystem::path(path.text);
}

}  // namespace

Result<std::shared_ptr<const Release>> Release::load(
    const std::filesystem::path& directory, std::span<const std::filesystem::path> previous) {
  std::shared_ptr<Release> release(new Release());
  release->directory_ = directory;
  auto manifest = scan_install_dir(directory);
  if (!manifest) {
    return std::move(manifest).error().context(fmt::format("scanning {}", directory.string()));
  }
  release->manifest_ = std::move(manifest).value();
  release->digest_ = manifest_digest(release->manifest_);
  for (const auto& [path, entry] : release->manifest_.entries) {
    release->total_bytes_ += entry.size;
    release->contents_.emplace(entry.digest, file_in(directory, path));
  }
  // The current release comes first: its files are the ones most likely to stay put.
  for (const std::filesystem::path& old : previous) {
    auto old_manifest = scan_install_dir(old);
    if (!old_manifest) {
      return std::move(old_manifest).error().context(fmt::format("scanning {}", old.string()));
    }
    for (const auto& [path, entry] : old_manifest->entries) {
      release->contents_.emplace(entry.digest, file_in(old, path));
      const auto now = release->manifest_.entries.find(path);
      if (now != release->manifest_.entries.end() && now->second.digest != entry.digest) {
        release->changes_.push_back({entry.digest, now->second.digest});
      }
    }
  }
  std::sort(release->changes_.begin(), release->changes_.end());
  release->changes_.erase(std::unique(release->changes_.begin(), release->changes_.end()),
                          release->changes_.end());
  return std::shared_ptr<const Release>(std::move(release));
}

std::filesystem::path Release::file(const ManifestPath& path) const {
  return file_in(directory_, path);
}

std::optional<std::filesystem::path> Release::content_with(const Digest& digest) const {
  const auto found = contents_.find(digest);
  if (found == contents_.end()) return std::nullopt;
  return found->second;
}

}  // namespace lumbrake::server
