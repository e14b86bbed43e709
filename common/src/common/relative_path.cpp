#include "common/relative_path.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;

// A path split into components. An absolute path starts with the component "/".
using Components = std::vector<std::string>;

Components normalized_components(const fs::path& path) {
  const std::string& text = path.native();
  Components out;
  std::size_t start = 0;
  if (!text.empty() && text.front() == '/') {
    out.emplace_back("/");
    start = 1;
  }
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "/" && out.back() != "..") {
        out.pop_back();
      } else if (out.empty() || out.back() == "..") {
        out.emplace_back(part);
      }
      continue;
    }
    out.emplace_back(part);
  }
  return out;
}

fs::path path_from_components(const Components& components) {
  if (components.empty()) return ".";
  std::string text;
  for (const std::string& c : components) {
    if (!text.empty() && text.back() != '/') text.push_back('/');
    text += c;
  }
  return text;
}

// The components of `path` below `base`, both in normal form; nothing when `path` does not
// lie inside `base` (a ".." left after the common prefix climbs out of it).
std::optional<Components> components_below(const Components& base, const Components& path) {
  if (path.size() < base.size() || !std::equal(base.begin(), base.end(), path.begin())) {
    return std::nullopt;
  }
  Components rest(path.begin() + static_cast<std::ptrdiff_t>(base.size()), path.end());
  if (std::find(rest.begin(), rest.end(), "..") != rest.end()) return std::nullopt;
  return rest;
}

}  // namespace

Result<fs::path> resolve_below(const fs::path& base, const ManifestPath& path) {
  if (!path.text.empty() && path.text.front() == '/') {
    return ErrorChain::message("Rejecting absolute manifest path.");
  }
  // The system ends a path at a zero byte, which would turn a name like "..\0x" (harmless
  // here) into ".." there.
  if (path.text.find('\0') != std::string::npos) {
    return ErrorChain::message("Rejecting path that escapes install dir.");
  }
  const fs::path joined = path.text.empty() ? base : base / path.text;
  const Components resolved = normalized_components(joined);
  const auto below = components_below(normalized_components(base), resolved);
  if (!below) return ErrorChain::message("Rejecting path that escapes install dir.");
  // Writing or removing the directory itself would take the whole tree with it.
  if (below->empty()) return ErrorChain::message("Rejecting path that names the install dir.");
  return path_from_components(resolved);
}

bool is_plain_relative_path(const ManifestPath& path) {
  const auto resolved = resolve_below(fs::path(), path);
  return resolved && resolved->native() == path.text;
}

Result<ManifestPath> manifest_key(const fs::path& install_path, const fs::path& file_path) {
  const auto rest =
      components_below(normalized_components(install_path), normalized_components(file_path));
  if (!rest || rest->empty()) {
    return ErrorChain::message(fmt::format("{} does not lie inside the install directory {}",
                                           file_path.native(), install_path.native()));
  }
  ManifestPath key;
  for (const std::string& c : *rest) {
    if (!key.text.empty()) key.text.push_back('/');
    key.text += utf8_lossy(c);
  }
  return key;
}

bool lies_within(const fs::path& base, const fs::path& path) {
  return components_below(normalized_components(base), normalized_components(path)).has_value();
}

}  // namespace lumbrake
