// The scan: the manifest of everything an install directory holds, read from the disk.
//
// Thread safety: plain functions; they hash on threads of their own and return when they are
// done.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/manifest.h"
#include "common/result.h"

namespace lumbrake {

// Walks the whole tree under `install_path` and records every regular file. Symbolic links
// are followed, except to a directory the walk is already inside; pipes, sockets and devices
// get no entry. Files are hashed on several threads, but the result and the error reported
// (the first one in walk order) are those of a sequential walk.
Result<Manifest> scan_install_dir(const std::filesystem::path& install_path);

// A symbolic link that scan_contained_dir left out, and why.
struct SkippedLink {
  enum class Reason {
    kMissingTarget,  // nothing at the end of it
    kOutside,        // it resolves to a place outside the directory
    kLoop,           // it never resolves: its chain of links comes back to itself
    kAncestor,       // a directory the walk is inside, which would make the walk endless
  };
  std::filesystem::path path;      // the link, as the walk reached it (below the root given)
  std::string target;              // what the link holds
  std::filesystem::path resolved;  // kOutside: where it leads, every link resolved
  Reason reason = Reason::kMissingTarget;

  friend bool operator==(const SkippedLink&, const SkippedLink&) = default;
};

struct ContainedScan {
  Manifest manifest;
  std::filesystem::path real_root;         // the directory scanned, every link resolved
  std::vector<SkippedLink> skipped_links;  // in walk order
};

// The scan_install_dir of a directory whose links may only lead within it: a symbolic link that
// resolves (through every link of a chain and every "..") to a place inside `root` is followed
// as scan_install_dir follows it; any other link, and a link back to a directory the walk is
// inside, is left out and named in skipped_links. Everything else is as scan_install_dir does
// it, errors included.
Result<ContainedScan> scan_contained_dir(const std::filesystem::path& root);

}  // namespace lumbrake
