#include "server/planner.h"

#include <algorithm>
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
      prepared.ready.push_back(std::move(delta->file));
    } else {
      prepared.failures.push_back(std::move(delta).error());
    }
  }
  return prepared;
}

Plan plan_patches(const Manifest& client, const Release& release, DeltaSource& deltas,
                  std::size_t max_wanted) {
  Plan plan;
  for (const auto& [path, entry] : client.entries) {
    if (!release.manifest().entries.contains(path) && is_plain_relative_path(path)) {
      plan.removed.push_back(path);
    }
  }
  // Sized once: the operations point at the removed paths, and the ones that want a delta are
  // found again by their place.
  std::size_t changed = 0;
  for (const auto& [path, entry] : release.manifest().entries) {
    const auto old = client.entries.find(path);
    if (old == client.entries.end() || old->second.digest != entry.digest) ++changed;
  }
  plan.operations.reserve(plan.removed.size() + changed);
  const auto add = [&](PlannedOperation op) {
    plan.patch_bytes += op.bytes;
    plan.operations.push_back(op);
  };
  for (const ManifestPath& path : plan.removed) {
    add({PlannedOperation::Kind::Remove, 0, &path, 0});
  }
  for (const auto& [path, entry] : release.manifest().entries) {
    const auto old = client.entries.find(path);
    if (old != client.entries.end() && old->second.digest == entry.digest) continue;
    const auto old_file =
        old == client.entries.end() ? std::nullopt : release.old_content_with(old->second.digest);
    if (!old_file) {
      add({PlannedOperation::Kind::Add, 0, &path, entry.size});
      continue;
    }
    const std::size_t index = plan.operations.size();
    add({PlannedOperation::Kind::PatchFull, 0, &path, entry.size});
    if (auto stored = deltas.stored(old->second.digest, entry.digest)) {
      use_delta(plan, index, std::move(*stored));
    } else {
      plan.wanted.push_back(
          {{*old_file, old->second.digest, release.file(path), entry.digest}, index});
    }
  }
  // The largest files gain the most from a delta.
  std::stable_sort(plan.wanted.begin(), plan.wanted.end(),
                   [&](const Plan::Wanted& a, const Plan::Wanted& b) {
                     return plan.operations[a.operation].bytes > plan.operations[b.operation].bytes;
                   });
  if (plan.wanted.size() > max_wanted) plan.wanted.resize(max_wanted);
  return plan;
}

void use_delta(Plan& plan, std::size_t operation, Result<StoredDelta> delta) {
  PlannedOperation& op = plan.operations[operation];
  if (!delta) {
    plan.delta_failures.push_back(std::move(delta).error());
    return;
  }
  if (delta->size >= op.bytes) return;
  plan.patch_bytes -= op.bytes - delta->size;
  op.kind = PlannedOperation::Kind::PatchDelta;
  op.bytes = delta->size;
  op.delta = static_cast<std::uint32_t>(plan.delta_files.size());
  plan.delta_files.push_back(std::move(delta->file));
}

}  // namespace lumbrake::server
