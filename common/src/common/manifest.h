// Manifest types and the local scan of an install directory.
//
// A Manifest maps a ManifestPath (a path relative to the install directory, "/"-separated,
// UTF-8, ordered byte-wise) to the file's Digest (the git blob SHA-1 of its content) and
// size. The scan, the manifest digest and the cache file all see entries in key order.
//
// Thread safety: plain values; the functions keep no state.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lumbrake {

// A path relative to the install directory, as UTF-8 text.
struct ManifestPath {
  std::string text;

  friend auto operator<=>(const ManifestPath&, const ManifestPath&) = default;
};

// The 20-byte git blob SHA-1 of a file's content.
struct Digest {
  std::array<std::uint8_t, 20> bytes{};

  // 40 lowercase hexadecimal digits.
  std::string to_hex() const;
  // 40 hexadecimal digits of either case; anything else fails with
  // "Invalid digest hex string".
  static Result<Digest> from_hex(std::string_view hex);

  friend auto operator<=>(const Digest&, const Digest&) = default;
};

struct ManifestEntry {
  Digest digest;
  std::uint64_t size = 0;

  friend auto operator<=>(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::map<ManifestPath, ManifestEntry> entries;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Walks the whole tree under `install_path` and records every regular file. Symbolic links
// are followed, except to a directory the walk is already inside; pipes, sockets and devices
// get no entry. Files are hashed on several threads, but the result and the error reported
// (the first one in walk order) are those of a sequential walk.
Result<Manifest> scan_install_dir(const std::filesystem::path& install_path);

// Hashes `file_path` and inserts or replaces its entry under its path relative to
// `install_path` (compared lexically, component by component). Fails when `file_path` does
// not lie inside `install_path`.
Status hash_and_record(Manifest& manifest, const std::filesystem::path& install_path,
                       const std::filesystem::path& file_path);

// The git blob SHA-1 of the file ("blob <size>\0" followed by the content).
Result<Digest> blob_digest(const std::filesystem::path& file_path);

// SHA-1 over each key's UTF-8 bytes followed by its digest's 20 bytes, in key order.
Digest manifest_digest(const Manifest& manifest);

// One line per entry: "<40 hex digits> <size, at least 8 digits> <path>\n".
std::string manifest_listing(const Manifest& manifest);

// Turns a server-supplied path into a lexically normalised path inside `install_path`;
// rejects absolute paths, paths that escape it and paths that name it itself ("", ".", "a/..").
Result<std::filesystem::path> resolve_manifest_path(const ManifestPath& path,
                                                    const std::filesystem::path& install_path);

// Drops the entry for `path`, if there is one.
void remove_entry(Manifest& manifest, const ManifestPath& path);

}  // namespace lumbrake
