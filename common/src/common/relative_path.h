// The lexical rules for paths relative to an install directory: where a path from the other
// side leads, and which key a file below the directory gets in a manifest. No file-system
// access; "." and ".." are resolved on the text alone.
//
// Thread safety: pure functions.
#pragma once

#include <filesystem>

#include "common/manifest.h"
#include "common/result.h"

namespace lumbrake {

// `path` appended to `base` and normalised lexically: "." and empty components are dropped;
// ".." removes the last kept component if that is a name, is dropped after the root, and is
// kept otherwise. Fails with "Rejecting absolute manifest path." when `path` starts with "/",
// with "Rejecting path that escapes install dir." when the result does not lie below `base`
// (or `path` holds a zero byte, where the system would end it), and with "Rejecting path that
// names the install dir." when it is `base` itself.
Result<std::filesystem::path> resolve_below(const std::filesystem::path& base,
                                            const ManifestPath& path);

// True when `path` is a key in normal form that stays below the directory it is relative to:
// non-empty names separated by single "/", none of them "." or "..", no zero byte. These are
// the keys a scan gives, and the only ones whose removal takes exactly that file.
bool is_plain_relative_path(const ManifestPath& path);

// The manifest key of `file_path`: its components below `install_path` (both normalised
// lexically), each made valid UTF-8 (ill-formed parts become U+FFFD), joined by "/". Fails
// when `file_path` does not lie below `install_path`.
Result<ManifestPath> manifest_key(const std::filesystem::path& install_path,
                                  const std::filesystem::path& file_path);

// True when `path` is `base` itself or lies below it, both normalised lexically. Links are not
// looked at: give both with every link resolved to compare where files really are.
bool lies_within(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace lumbrake
