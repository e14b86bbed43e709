// The client's manifest as the file operations keep it in step with the install directory:
// where a path from the server leads, and recording or dropping one file's entry.
//
// Thread safety: plain functions on values the caller owns.
#pragma once

#include <filesystem>

#include "common/manifest.h"
#include "common/result.h"

namespace lumbrake {

// Turns a server-supplied path into a lexically normalised path inside `install_path`;
// rejects absolute paths, paths that escape it and paths that name it itself ("", ".", "a/..").
Result<std::filesystem::path> resolve_manifest_path(const ManifestPath& path,
                                                    const std::filesystem::path& install_path);

// Hashes `file_path` and inserts or replaces its entry under its path relative to
// `install_path` (compared lexically, component by component). Fails when `file_path` does
// not lie inside `install_path`.
Status hash_and_record(Manifest& manifest, const std::filesystem::path& install_path,
                       const std::filesystem::path& file_path);

// Inserts or replaces the entry of `file_path`, hashed already, as hash_and_record does.
Status record_entry(Manifest& manifest, const std::filesystem::path& install_path,
                    const std::filesystem::path& file_path, const ManifestEntry& entry);

// Drops the entry for `path`, if there is one.
void remove_entry(Manifest& manifest, const ManifestPath& path);

}  // namespace lumbrake
