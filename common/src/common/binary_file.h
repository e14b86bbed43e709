// Whole files as bytes: reading one, writing one in place, and replacing one so that a reader
// sees the old content or the new one, never a part (written to a temporary file beside it,
// then renamed over it).
//
// Thread safety: plain functions; replace_file may run for different paths at once, and for
// one path the last rename wins.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace lumbrake {

// No limit on the size of a file read whole.
inline constexpr std::uint64_t kNoSizeLimit = ~std::uint64_t{0};

// The error of a file longer than `max_size` bytes: "<path> is larger than <max_size> bytes".
ErrorChain file_too_large(const std::filesystem::path& path, std::uint64_t max_size);

// The whole content of the file at `path`. Fails with "cannot open|stat|read <path>" around the
// system's error.
Result<std::vector<std::uint8_t>> read_binary_file(const std::filesystem::path& path);

// The whole content of the file at `path` as a string of bytes. Fails with the system's error
// alone, or with file_too_large as soon as more than `max_size` bytes have come (a device such
// as /dev/zero never ends by itself).
Result<std::string> read_text_bytes(const std::filesystem::path& path, std::uint64_t max_size);

// Writes `content` to `path` in place: creates the file with `mode` (before the umask), or
// writes over the existing one (its mode is left as it is) and cuts it to the new length.
// Errors are the system's; a failed write leaves the file partly written (new bytes over the
// old ones). `written`, if set, is told after each write(2) how many bytes of `content` the
// file holds from its start.
Status write_binary_file(const std::filesystem::path& path, std::span<const std::uint8_t> content,
                         mode_t mode, const std::function<void(std::size_t)>& written = {});

// Writes `content` to a new file beside `path` with permission bits `mode` (before the umask)
// and renames it over `path`. On failure `path` is as it was and no temporary file is left.
Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> content,
                    unsigned mode = 0644);

// Writes `content` to a new file beside `path`, then gives it the name `path` too unless that
// name is taken (hard links: whoever names it first wins, and a reader of `path` never sees a
// part-written file, also when several processes on a shared file system do this at once).
// Returns whether this call created `path`; no temporary file is left either way.
Result<bool> create_file_once(const std::filesystem::path& path,
                              std::span<const std::uint8_t> content, unsigned mode = 0644);

// create_file_once's last step for a file written by other means: gives the complete file
// `temporary` the name `path` too unless that name is taken, and removes the name `temporary`
// either way. Returns whether this call created `path`.
Result<bool> link_once(const std::filesystem::path& temporary, const std::filesystem::path& path);

// Eight letters and digits, other ones at every call (from a generator seeded once a thread from
// the system's random source).
std::string random_suffix();

// A new file, open for writing, that is to be renamed over another.
struct TemporaryFile {
  std::filesystem::path path;
  UniqueFd fd;
};

// How many names create_temporary_beside tries before it gives up.
inline constexpr int kTemporaryNameAttempts = 32;

// Creates a new file beside `path` named `prefix` followed by a suffix from `next_suffix`,
// exclusively and with permission bits `mode` (before the umask). A name that is taken is
// followed by the next suffix; when kTemporaryNameAttempts names are all taken, fails with
// "too many temporary files exist".
Result<TemporaryFile> create_temporary_beside(
    const std::filesystem::path& path, std::string_view prefix, mode_t mode,
    const std::function<std::string()>& next_suffix = random_suffix);

// Renames `temporary` over `path`; when that fails, removes `temporary` and returns the error.
Status rename_over(const std::filesystem::path& temporary, const std::filesystem::path& path);

// Creates a new file beside `path` (".<name>.tmp-<suffix>", with permission bits `mode` before
// the umask), has `fill` write its content through the descriptor, and closes it; returns the
// new file's name, for rename_over or link_once. When `fill` or the close fails, the file is
// removed and the error returned.
Result<std::filesystem::path> write_temporary_beside(
    const std::filesystem::path& path, unsigned mode,
    const std::function<Status(const TemporaryFile&)>& fill);

}  // namespace lumbrake
