// The cache file: `LauncherCache` with its `SelfUpdateData`, kept as "cache.toml" in the
// directory "lumbrake" under the user cache directory.
//
// Layout of the file, written whole by `save_cache`:
//   firstrun = <bool>
//   need_fullscan = <bool>
//
//   [self_update_data]
//   etag = "..."              (each of the three keys only when it has a value)
//   content_length = "..."
//   last_modified = "..."
//
//   [manifest]
//   <path key> = ["<40 hex digits>", <size>]
//
// On loading, the stored `firstrun` is read and then ignored: a loaded record has
// `firstrun` false; only a freshly created default cache has it true.
//
// Thread safety: the record is a plain value owned by one thread at a time (start-up, then
// the self-update check, then the worker). The file is not locked; the last save wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/manifest.h"
#include "common/result.h"
#include "common/user_cache_dir.h"

namespace lumbrake::client {

struct SelfUpdateData {
  std::optional<std::string> etag;
  std::optional<std::string> content_length;
  std::optional<std::string> last_modified;

  friend bool operator==(const SelfUpdateData&, const SelfUpdateData&) = default;
};

struct LauncherCache {
  SelfUpdateData self_update_data;
  bool firstrun = true;
  Manifest manifest;
  bool need_fullscan = true;

  friend bool operator==(const LauncherCache&, const LauncherCache&) = default;
};

inline constexpr std::string_view kCacheDirName = "lumbrake";
inline constexpr std::string_view kCacheFileName = "cache.toml";

// The cache directory: the user cache directory (common/user_cache_dir.h) joined with
// "lumbrake". Fails with
// "EA038: No cache dir on this system" when no rule gives a directory.
Result<std::filesystem::path> cache_dir(const CacheDirSources& sources);
Result<std::filesystem::path> cache_dir();

// The default cache: no self-update data, firstrun, empty manifest, need_fullscan.
LauncherCache default_cache();

// Decodes the text of a cache file; errors are the reader's messages (syntax, "missing
// field `<key>`", wrong types, "invalid length N, expected a tuple of size 2",
// "Invalid digest hex string", negative sizes). The returned record has firstrun false.
Result<LauncherCache> decode_cache(std::string_view text);

// The file's text in its fixed layout.
std::string encode_cache(const LauncherCache& cache);

// The largest cache file read: room for a manifest of a million entries with long paths.
inline constexpr std::uint64_t kMaxCacheFileSize = std::uint64_t{1} << 30;

// Loads cache.toml, or, when it cannot be read (missing, unreadable, not UTF-8), creates
// the directories and writes the default cache, which is returned with firstrun true. A
// readable but malformed file, and a file larger than kMaxCacheFileSize, are errors and are
// left untouched.
Result<LauncherCache> load_or_create_cache();

// Writes the whole record to cache.toml in place (created or truncated). Does not create the
// directory.
Status save_cache(const LauncherCache& cache);

}  // namespace lumbrake::client
