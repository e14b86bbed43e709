// The git blob digest of a file: SHA-1 over "blob <size>", a zero byte and the content, the
// object identifier git gives the same content.
//
// Thread safety: plain functions; hash_file_as_written follows a writer on another thread
// through its WriteProgress.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/manifest.h"
#include "common/result.h"
#include "common/write_progress.h"

namespace lumbrake {

// The blob digest of the file at `file_path`.
Result<Digest> blob_digest(const std::filesystem::path& file_path);

// A file's digest and its size, queried again after hashing: what a manifest entry records.
Result<ManifestEntry> hash_file(const std::filesystem::path& file_path);

// The entry hash_file gives for a file that is being written with `size` bytes, read back as the
// writer goes: each part as soon as `progress` says it is written, so that hashing overlaps with
// writing. Nothing (and no error) when the file did not end up as `size` bytes written whole
// (the writer failed, or someone else changed the file): the caller then hashes it afresh.
Result<std::optional<ManifestEntry>> hash_file_as_written(const std::filesystem::path& file_path,
                                                          std::uint64_t size,
                                                          const WriteProgress& progress);

}  // namespace lumbrake
