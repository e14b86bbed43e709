// The three changes a patch server makes to the install directory, and the manifest following
// each of them:
//   add_path     writes a whole file, replacing whatever stood at its path;
//   remove_path  removes a path, then its parent directory when that became empty;
//   patch_path   rewrites an existing regular file from a Diff (whole data or a VCDIFF delta).
// Every failure is the code of the failing step (EA010, EA018 to EA034) around the system's or
// the decoder's error. Files are written in place with permission bits 0666, new directories
// get 0777 (both before the umask). Changes made before a failing step stay on disk.
//
// Thread safety: blocking calls on plain values; the caller owns the manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/manifest.h"
#include "common/result.h"
#include "protocol/messages.h"

namespace lumbrake::client {

Status add_path(Manifest& manifest, const std::filesystem::path& install_path,
                const ManifestPath& path, std::span<const std::uint8_t> data);

Status remove_path(Manifest& manifest, const std::filesystem::path& install_path,
                   const ManifestPath& path);

Status patch_path(Manifest& manifest, const std::filesystem::path& install_path,
                  const ManifestPath& path, const Diff& diff);

// Replaces the content of `file` with what `diff` makes of it. The whole new content is built
// before anything is written, so the file is untouched when reading or decoding fails.
Status apply_diff(const Diff& diff, const std::filesystem::path& file);

}  // namespace lumbrake::client
