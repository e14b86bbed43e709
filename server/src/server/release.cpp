#include "server/release.h"

#include <algorithm>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/relative_path.h"

namespace lumbrake::server {
namespace {

namespace fs = std::filesystem;

fs::path file_in(const fs::path& directory, const ManifestPath& path) {
  return directory / fs::path(path.text);
}

// `size` grown to hold `manifest` too.
void grow_to(Release::ManifestSize& size, const Manifest& manifest) {
  std::uint64_t path_bytes = 0;
  for (const auto& entry : manifest.entries) path_bytes += entry.first.text.size();
  size.entries = std::max<std::uint64_t>(size.entries, manifest.entries.size());
  size.path_bytes = std::max(size.path_bytes, path_bytes);
}

// The scan of one release directory, each link it left out told to `warn`.
Result<ContainedScan> scan_release(const fs::path& directory, const LogLine& warn) {
  auto scan = scan_contained_dir(directory);
  if (!scan) return std::move(scan).error().context(fmt::format("scanning {}", directory.string()));
  if (warn) {
    for (const SkippedLink& link : scan->skipped_links) warn(skipped_link_warning(link));
  }
  return scan;
}

}  // namespace

std::string skipped_link_warning(const SkippedLink& link) {
  std::string why;
  switch (link.reason) {
    case SkippedLink::Reason::kMissingTarget:
      why = "missing target";
      break;
    case SkippedLink::Reason::kOutside:
      why = fmt::format("points outside the release (to {})", link.resolved.native());
      break;
    case SkippedLink::Reason::kLoop:
      why = "a loop of links";
      break;
    case SkippedLink::Reason::kAncestor:
      why = "leads back to a directory that holds it";
      break;
  }
  return fmt::format("warning: leaving out the link {} -> {}: {}", link.path.native(), link.target,
                     why);
}

Result<std::shared_ptr<const Release>> Release::load(const fs::path& directory,
                                                     std::span<const fs::path> previous,
                                                     const LogLine& warn) {
  std::shared_ptr<Release> release(new Release());
  release->directory_ = directory;
  LB_ASSIGN_OR_RETURN(ContainedScan scan, scan_release(directory, warn));
  release->real_directory_ = std::move(scan.real_root);
  release->manifest_ = std::move(scan.manifest);
  release->digest_ = manifest_digest(release->manifest_);
  grow_to(release->largest_manifest_, release->manifest_);
  for (const auto& [path, entry] : release->manifest_.entries) {
    release->total_bytes_ += entry.size;
    release->contents_.emplace(entry.digest, Content{file_in(directory, path)});
  }
  // The current release comes first: its files are the ones most likely to stay put.
  for (const fs::path& old : previous) {
    LB_ASSIGN_OR_RETURN(const ContainedScan old_scan, scan_release(old, warn));
    grow_to(release->largest_manifest_, old_scan.manifest);
    for (const auto& [path, entry] : old_scan.manifest.entries) {
      const auto [content, added] =
          release->contents_.emplace(entry.digest, Content{file_in(old, path), true});
      if (!added) content->second.in_previous = true;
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

fs::path Release::file(const ManifestPath& path) const { return file_in(directory_, path); }

Status Release::check_inside(int fd, const fs::path& opened_as) const {
  // The kernel names the file an open descriptor refers to, every link resolved, in /proc.
  std::error_code failed;
  const fs::path really = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), failed);
  if (failed) {
    return ErrorChain::from_system(failed).context(
        fmt::format("cannot tell where {} lies", opened_as.native()));
  }
  if (!lies_within(real_directory_, really)) {
    return ErrorChain::message(fmt::format("{} lies outside the release", opened_as.native()));
  }
  return {};
}

std::optional<fs::path> Release::content_with(const Digest& digest) const {
  const auto found = contents_.find(digest);
  if (found == contents_.end()) return std::nullopt;
  return found->second.file;
}

std::optional<fs::path> Release::old_content_with(const Digest& digest) const {
  const auto found = contents_.find(digest);
  if (found == contents_.end() || !found->second.in_previous) return std::nullopt;
  return found->second.file;
}

}  // namespace lumbrake::server
