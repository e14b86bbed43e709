#include "server/planner.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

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

Result<std::vector<StoredDelta>> fetch_deltas(std::span<const DeltaRequest> requests,
                                              DeltaSource& deltas, std::size_t threads) {
  std::vector<StoredDelta> stored(requests.size());
  std::optional<ErrorChain> failure;
  std::mutex failure_mutex;
  std::atomic<std::size_t> next{0};
  // Each worker takes the next request until none is left or one has failed.
  const auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= requests.size()) return;
      const DeltaRequest& request = requests[i];
      auto delta = deltas.delta(request.old_file, request.old_digest, request.new_file,
                                request.new_digest);
      if (delta) {
        stored[i] = std::move(delta).value();
        continue;
      }
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::move(delta).error();
      next = requests.size();
      return;
    }
  };
  const std::size_t helpers = std::min(std::max<std::size_t>(threads, 1), requests.size());
  std::vector<std::jthread> running;
  for (std::size_t i = 1; i < helpers; ++i) running.emplace_back(work);
  work();
  running.clear();  // joins
  if (failure) return std::move(*failure);
  return stored;
}

Result<std::size_t> prepare_deltas(const Release& release, DeltaSource& deltas,
                                   std::size_t threads) {
  std::vector<DeltaRequest> requests;
  for (const Release::Change& change : release.changes_since_previous()) {
    const auto old_file = release.content_with(change.from);
    const auto new_file = release.content_with(change.to);
    if (old_file && new_file) requests.push_back({*old_file, change.from, *new_file, change.to});
  }
  LB_TRY(fetch_deltas(requests, deltas, threads));
  return requests.size();
}

Result<Plan> plan_patches(const Manifest& client, const Release& release, DeltaSource& deltas,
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
  LB_ASSIGN_OR_RETURN(const std::vector<StoredDelta> stored,
                      fetch_deltas(requests, deltas, threads));
  for (const Changed& file : changed) {
    const std::filesystem::path new_file = release.file(*file.path);
    if (!file.request) {
      add({PlannedOperation::Kind::Add, *file.path, new_file, file.entry->size});
    } else if (const StoredDelta& delta = stored[*file.request]; delta.size < file.entry->size) {
      add({PlannedOperation::Kind::PatchDelta, *file.path, delta.file, delta.size});
    } else {
      add({PlannedOperation::Kind::PatchFull, *file.path, new_file, file.entry->size});
    }
  }
  return plan;
}

}  // namespace lumbrake::server
