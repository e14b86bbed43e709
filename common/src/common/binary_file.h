// Whole files as bytes: reading one, writing one in place, and replacing one so that a reader sees the old content
// or the new one, never a part (written to a temporary file beside it, then renamed over it).
//
// Thread safety: plain functions; replace_file may run for different paths at once, and for
// one path the last rename wins.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/result.h"

namespace lumbrake {

// The whole content of the file at `path`.
Result<std::vector<std::uint8_t>> read_binary_file(const std::filesystem::path& path);

// Writes `content` to `path` in place: creates the file with `mode` (before the umask) or
// truncates the existing one, whose mode is left as it is. Errors are the system's; a failed
// write leaves the file partly written.
Status write_binary_file(const std::filesystem::path& path, std::span<const std::uint8_t> content,
                         mode_t mode);

// Writes `content` to a new file beside `path` with permission bits `mode` (before the umask)
// and renames it over `path`. On failure `path` is as it was and no temporary file is left.
Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> content,
                    unsigned mode = 0644);

}  // namespace lumbrake
