// The scan: the manifest of everything an install directory holds, read from the disk.
//
// Thread safety: a plain function; it hashes on threads of its own and returns when they are
// done.
#pragma once

#include <filesystem>

#include "common/manifest.h"
#include "common/result.h"

namespace lumbrake {

// Walks the whole tree under `install_path` and records every regular file. Symbolic links
// are followed, except to a directory the walk is already inside; pipes, sockets and devices
// get no entry. Files are hashed on several threads, but the result and the error reported
// (the first one in walk order) are those of a sequential walk.
Result<Manifest> scan_install_dir(const std::filesystem::path& install_path);

}  // namespace lumbrake
