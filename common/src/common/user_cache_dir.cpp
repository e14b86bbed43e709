#include "common/user_cache_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace lumbrake {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

CacheDirSources CacheDirSources::from_process() {
  return CacheDirSources{
      .xdg_cache_home = environment("XDG_CACHE_HOME"),
      .home = environment("HOME"),
      .user_database_home = home_from_user_database,
  };
}

std::optional<std::string> home_from_user_database() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }
}

std::optional<std::filesystem::path> user_cache_dir(const CacheDirSources& sources) {
  if (sources.xdg_cache_home && sources.xdg_cache_home->starts_with('/')) {
    return std::filesystem::path(*sources.xdg_cache_home);
  }
  std::optional<std::string> home = sources.home;
  if ((!home || home->empty()) && sources.user_database_home) home = sources.user_database_home();
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / ".cache";
}

}  // namespace lumbrake
