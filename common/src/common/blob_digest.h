// The git blob digest of a file: SHA-1 over "blob <size>", a zero byte and the content, the
// object identifier git gives the same content.
//
// Thread safety: plain functions.
#pragma once

#include <filesystem>

#include "common/manifest.h"
#include "common/result.h"

namespace lumbrake {

// The blob digest of the file at `file_path`.
Result<Digest> blob_digest(const std::filesystem::path& file_path);

// A file's digest and its size, queried again after hashing: what a manifest entry records.
Result<ManifestEntry> hash_file(const std::filesystem::path& file_path);

}  // namespace lumbrake
