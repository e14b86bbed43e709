// Whole-file reading and writing for the configuration and cache files.
//
// Files are read whole and written whole, in place (create or truncate); there are no locks,
// temporary files or explicit syncs.
//
// Thread safety: plain functions; concurrent writers to one path race as the OS lets them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/binary_file.h"
#include "common/result.h"

namespace lumbrake {

// The whole file as text. Fails with the system error, with "stream did not contain valid
// UTF-8" when the bytes are not UTF-8, or with "<path> is larger than <max_size> bytes" as soon
// as more than `max_size` bytes have come (a device such as /dev/zero never ends by itself).
Result<std::string> read_utf8_file(const std::filesystem::path& path,
                                   std::uint64_t max_size = kNoSizeLimit);

// Writes `text` to `path`, creating the file with `mode` (before the umask) or truncating
// the existing one, whose mode is left as it is.
Status write_whole_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

}  // namespace lumbrake
