#include "client/run/install_manifest.h"

#include <utility>

#include "common/blob_digest.h"
#include "common/relative_path.h"

namespace lumbrake {

Result<std::filesystem::path> resolve_manifest_path(const ManifestPath& path,
                                                    const std::filesystem::path& install_path) {
  return resolve_below(install_path, path);
}

Status hash_and_record(Manifest& manifest, const std::filesystem::path& install_path,
                       const std::filesystem::path& file_path) {
  LB_ASSIGN_OR_RETURN(const ManifestEntry entry, hash_file(file_path));
  return record_entry(manifest, install_path, file_path, entry);
}

Status record_entry(Manifest& manifest, const std::filesystem::path& install_path,
                    const std::filesystem::path& file_path, const ManifestEntry& entry) {
  LB_ASSIGN_OR_RETURN(ManifestPath key, manifest_key(install_path, file_path));
  manifest.entries.insert_or_assign(std::move(key), entry);
  return {};
}

void remove_entry(Manifest& manifest, const ManifestPath& path) { manifest.entries.erase(path); }

}  // namespace lumbrake
