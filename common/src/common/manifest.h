// The manifest: what an install directory holds, as both programs describe it.
//
// A Manifest maps a ManifestPath (a path relative to the install directory, "/"-separated,
// UTF-8, ordered byte-wise) to the file's Digest (the git blob SHA-1 of its content) and
// size. The scan (common/scan.h), the manifest digest and the cache file all see entries in key
// order.
//
// Thread safety: plain values; the functions keep no state.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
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

// SHA-1 over each key's UTF-8 bytes followed by its digest's 20 bytes, in key order.
Digest manifest_digest(const Manifest& manifest);

// One line per entry: "<40 hex digits> <size, at least 8 digits> <path>\n", the path with its
// control characters and ill-formed bytes escaped (escape_for_display), so that a file name
// holding a line break cannot pass for another line.
std::string manifest_listing(const Manifest& manifest);

}  // namespace lumbrake
