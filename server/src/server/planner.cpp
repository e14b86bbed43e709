#include "server/planner.h"

#include <string_view>

namespace lumbrake::server {

bool is_plain_relative_path(const ManifestPath& path) {
  const std::string_view text = path.text;
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part = text.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<Plan> plan_patches(const Manifest& client, const Release& release, DeltaSource& deltas) {
  Plan plan;
  const auto add = [&](PlannedOperation op) {
    plan.patch_bytes += op.bytes;
    plan.operations.push_back(std::move(op));
  };
  for (const auto& [path, entry] : client.entries) {
    if (!release.manifest().entries.contains(path) && is_plain_relative_path(path)) {
      add({PlannedOperation::Kind::Remove, path, {}, 0});
    }
  }
  for (const auto& [path, entry] : release.manifest().entries) {
    const std::filesystem::path new_file = release.file(path);
    const auto old = client.entries.find(path);
    if (old != client.entries.end() && old->second.digest == entry.digest) continue;
    const auto old_file =
        old == client.entries.end() ? std::nullopt : release.content_with(old->second.digest);
    if (!old_file) {
      add({PlannedOperation::Kind::Add, path, new_file, entry.size});
      continue;
    }
    LB_ASSIGN_OR_RETURN(StoredDelta stored,
                        deltas.delta(*old_file, old->second.digest, new_file, entry.digest));
    if (stored.size < entry.size) {
      add({PlannedOperation::Kind::PatchDelta, path, stored.file, stored.size});
    } else {
      add({PlannedOperation::Kind::PatchFull, path, new_file, entry.size});
    }
  }
  return plan;
}

}  // namespace lumbrake::server
