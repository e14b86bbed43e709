#include "server/planner.h"

#include <optional>
#include <utility>

#include "common/parallel.h"
#include "common/relative_path.h"

namespace lumbrake::server {

std::vector<Result<StoredDelta>> fetch_deltas(std::span<const DeltaRequest> requests,
                                              DeltaSource& deltas, std::size_t threads) {
  std::vector<std::optional<Result<StoredDelta>>> fetched(requests.size());
  for_each_index(requests.size(), threads, [&](std::size_t i) {
    const DeltaRequest& request = requests[i];
    fetched[i].emplace(
        deltas.delta(request.old_file, request.old_digest, request.new_file, request.new_digest));
    return true;
  });
  std::vector<Result<StoredDelta>> stored;
  stored.reserve(fetched.size());
  for (std::optional<Result<StoredDelta>>& delta : fetched) stored.push_back(std::move(*delta));
  return stored;
}

PreparedDeltas prepare_deltas(const Release& release, DeltaSource& deltas, std::size_t threads) {
  std::vector<DeltaRequest> requests;
  for (const Release::Change& change : release.changes_since_previous()) {
    const auto old_file = release.content_with(change.from);
    const auto new_file = release.content_with(change.to);
    if (old_file && new_file) requests.push_back({*old_file, change.from, *new_file, change.to});
  }
  PreparedDeltas prepared;
  for (Result<StoredDelta>& delta : fetch_deltas(requests, deltas, threads)) {
    if (delta) {
      ++prepared.ready;
    } else {
      prepared.failures.push_back(std::move(delta).error());
    }
  }
  return prepared;
}

Plan plan_patches(const Manifest& client, const Release& release, DeltaSource& deltas,
                  std::size_t threads) {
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
  // The release's files that differ from the client's, each with the delta request that patches
  // it when the server holds the client's old content.
  struct Changed {
    const ManifestPath* path;
    const ManifestEntry* entry;
    std::optional<std::size_t> request;
  };
  std::vector<Changed> changed;
  std::vector<DeltaRequest> requests;
  for (const auto& [path, entry] : release.manifest().entries) {
    const auto old = client.entries.find(path);
    if (old != client.entries.end() && old->second.digest == entry.digest) continue;
    const auto old_file =
        old == client.entries.end() ? std::nullopt : release.content_with(old->second.digest);
    std::optional<std::size_t> request;
    if (old_file) {
      request = requests.size();
      requests.push_back({*old_file, old->second.digest, release.file(path), entry.digest});
    }
    changed.push_back({&path, &entry, request});
  }
  std::vector<Result<StoredDelta>> stored = fetch_deltas(requests, deltas, threads);
  for (const Changed& file : changed) {
    const std::filesystem::path new_file = release.file(*file.path);
    if (!file.request) {
      add({PlannedOperation::Kind::Add, *file.path, new_file, file.entry->size});
      continue;
    }
    Result<StoredDelta>& delta = stored[*file.request];
    if (delta && delta->size < file.entry->size) {
      add({PlannedOperation::Kind::PatchDelta, *file.path, delta->file, delta->size});
    } else {
      if (!delta) plan.delta_failures.push_back(std::move(delta).error());
      add({PlannedOperation::Kind::PatchFull, *file.path, new_file, file.entry->size});
    }
  }
  return plan;
}

}  // namespace lumbrake::server
