// The user cache directory, found the way the XDG base directory rules and the user database
// give it; each program keeps its files in a folder of its own below it.
//
// Thread safety: reads the environment and the user database; call it while no thread
// changes the environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lumbrake {

// Where the user cache directory comes from; `from_process()` reads the environment
// (XDG_CACHE_HOME, HOME) and the user database, tests supply their own.
struct CacheDirSources {
  std::optional<std::string> xdg_cache_home;
  std::optional<std::string> home;
  std::function<std::optional<std::string>()> user_database_home;

  static CacheDirSources from_process();
};

// The home directory of the current user's entry in the user database (getpwuid_r).
std::optional<std::string> home_from_user_database();

// XDG_CACHE_HOME when set, non-empty and absolute, else HOME/.cache (HOME when set and
// non-empty, else the user database's home). Nothing when no rule gives a directory.
std::optional<std::filesystem::path> user_cache_dir(const CacheDirSources& sources);

}  // namespace lumbrake
