#include "client/config/cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "client/config/toml_writer.h"
#include "client/error_codes.h"
#include "common/text_file.h"
#include "common/toml_reader.h"
#include "common/utf8.h"

namespace lumbrake::client {

namespace {

// One manifest line: `key = ["<digest>", <size>]`.
Result<ManifestEntry> decode_manifest_entry(std::string_view key, const toml::node& value) {
  const toml::array* pair = value.as_array();
  if (pair == nullptr) return invalid_type(key, value, "a tuple of size 2");
  if (pair->size() != 2) {
    return invalid_value(
        key, value, fmt::format("invalid length {}, expected a tuple of size 2", pair->size()));
  }
  const toml::node& digest_node = (*pair)[0];
  const auto* digest_text = digest_node.as_string();
  if (digest_text == nullptr) return invalid_type(key, digest_node, "a digest string");
  Result<Digest> digest = Digest::from_hex(digest_text->get());
  if (!digest) {
    return std::move(digest).error().context(
        fmt::format("invalid digest for `{}` (line {})", key, digest_node.source().begin.line));
  }
  const toml::node& size_node = (*pair)[1];
  const auto* size = size_node.as_integer();
  if (size == nullptr) return invalid_type(key, size_node, "a non-negative integer size");
  if (size->get() < 0) {
    return invalid_value(
        key, size_node,
        fmt::format("size {} is negative, expected a non-negative integer", size->get()));
  }
  return ManifestEntry{.digest = std::move(digest).value(),
                       .size = static_cast<std::uint64_t>(size->get())};
}

Result<Manifest> decode_manifest(const toml::table& table) {
  Manifest manifest;
  for (const auto& [key, value] : table) {
    LB_ASSIGN_OR_RETURN(ManifestEntry entry, decode_manifest_entry(key.str(), value));
    manifest.entries.emplace(ManifestPath{std::string(key.str())}, entry);
  }
  return manifest;
}

Result<SelfUpdateData> decode_self_update_data(const toml::table& table) {
  SelfUpdateData data;
  LB_ASSIGN_OR_RETURN(data.etag, optional_string_field(table, "etag"));
  LB_ASSIGN_OR_RETURN(data.content_length, optional_string_field(table, "content_length"));
  LB_ASSIGN_OR_RETURN(data.last_modified, optional_string_field(table, "last_modified"));
  return data;
}

std::filesystem::path cache_file(const std::filesystem::path& dir) { return dir / kCacheFileName; }

// The key of a manifest line as encode_cache writes it: a bare key, or a quoted one without
// escapes or control characters. Advances `line` past it; std::nullopt for anything else.
std::optional<std::string_view> take_written_key(std::string_view& line) {
  if (line.starts_with('"')) {
    const std::size_t end = line.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(1, end - 1);
    const bool plain = std::ranges::none_of(key, [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return c == '\\' || byte < 0x20 || byte == 0x7F;
    });
    if (!plain ||
        !is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()))) {
      return std::nullopt;
    }
    line.remove_prefix(end + 1);
    return key;
  }
  const std::size_t end = line.find(' ');
  const std::string_view key = line.substr(0, end);
  if (!is_bare_key(key)) return std::nullopt;
  line.remove_prefix(key.size());
  return key;
}

// The manifest table's lines as encode_cache writes them, each `KEY = ["DIGEST", SIZE]`, read
// without the general TOML reader, which takes most of the time of loading a cache of many
// thousand files. std::nullopt when any line is not in that form (or a key repeats): the
// general reader then reads the whole text and says what is wrong.
std::optional<Manifest> read_written_manifest(std::string_view lines) {
  constexpr std::size_t kHex = 2 * std::tuple_size_v<decltype(Digest::bytes)>;
  Manifest manifest;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    if (line.empty()) continue;
    const std::optional<std::string_view> key = take_written_key(line);
    if (!key || !line.starts_with(" = [\"")) return std::nullopt;
    line.remove_prefix(5);
    if (line.size() < kHex + 5 || line.substr(kHex, 3) != "\", ") {
      return std::nullopt;
    }
    Result<Digest> digest = Digest::from_hex(line.substr(0, kHex));
    line.remove_prefix(kHex + 3);
    // A TOML decimal integer without sign, underscores or leading zeros that fits in 63 bits.
    if (!digest || !line.ends_with(']') || line.size() > 19 || line.size() < 2 ||
        (line[0] == '0' && line.size() > 2)) {
      return std::nullopt;
    }
    std::uint64_t size = 0;
    for (const char c : line.substr(0, line.size() - 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const std::size_t before = manifest.entries.size();
    manifest.entries.emplace_hint(manifest.entries.end(), ManifestPath{std::string(*key)},
                                  ManifestEntry{.digest = *digest, .size = size});
    if (manifest.entries.size() == before) return std::nullopt;
  }
  return manifest;
}

// Decodes the whole text with the general TOML reader.
Result<LauncherCache> decode_cache_text(std::string_view text) {
  LB_ASSIGN_OR_RETURN(const toml::table root, parse_toml(text));
  LB_ASSIGN_OR_RETURN(const toml::table* self_update_table, table_field(root, "self_update_data"));
  LB_ASSIGN_OR_RETURN(SelfUpdateData self_update_data, decode_self_update_data(*self_update_table));
  LB_ASSIGN_OR_RETURN(bool firstrun, bool_field(root, "firstrun"));
  static_cast<void>(firstrun);  // required in the file, but a loaded cache is never fresh
  LB_ASSIGN_OR_RETURN(const toml::table* manifest_table, table_field(root, "manifest"));
  LB_ASSIGN_OR_RETURN(Manifest manifest, decode_manifest(*manifest_table));
  LB_ASSIGN_OR_RETURN(bool need_fullscan, bool_field(root, "need_fullscan"));
  return LauncherCache{.self_update_data = std::move(self_update_data),
                       .firstrun = false,
                       .manifest = std::move(manifest),
                       .need_fullscan = need_fullscan};
}

}  // namespace

Result<std::filesystem::path> cache_dir(const CacheDirSources& sources) {
  const std::optional<std::filesystem::path> user_dir = user_cache_dir(sources);
  if (!user_dir) return coded_message(Code::kEA038NoCacheDir);
  return *user_dir / kCacheDirName;
}

Result<std::filesystem::path> cache_dir() { return cache_dir(CacheDirSources::from_process()); }

LauncherCache default_cache() {
  return LauncherCache{
      .self_update_data = {}, .firstrun = true, .manifest = {}, .need_fullscan = true};
}

Result<LauncherCache> decode_cache(std::string_view text) {
  // A file as encode_cache writes it ends with the manifest table: its lines are read apart,
  // and the general reader reads what comes before them (with the table's header).
  constexpr std::string_view kManifestHeader = "\n[manifest]\n";
  const std::size_t header = text.rfind(kManifestHeader);
  if (header != std::string_view::npos) {
    const std::size_t body = header + kManifestHeader.size();
    std::optional<Manifest> manifest = read_written_manifest(text.substr(body));
    if (manifest) {
      Result<LauncherCache> cache = decode_cache_text(text.substr(0, body));
      if (cache) {
        cache->manifest = std::move(*manifest);
        return cache;
      }
    }
  }
  return decode_cache_text(text);
}

std::string encode_cache(const LauncherCache& cache) {
  std::string text = fmt::format("firstrun = {}\nneed_fullscan = {}\n\n[self_update_data]\n",
                                 cache.firstrun, cache.need_fullscan);
  const SelfUpdateData& data = cache.self_update_data;
  const auto optional_line = [&text](std::string_view key, const std::optional<std::string>& v) {
    if (v) text += fmt::format("{} = {}\n", key, toml_string(*v));
  };
  optional_line("etag", data.etag);
  optional_line("content_length", data.content_length);
  optional_line("last_modified", data.last_modified);
  text += "\n[manifest]\n";
  for (const auto& [path, entry] : cache.manifest.entries) {
    text +=
        fmt::format("{} = [\"{}\", {}]\n", toml_key(path.text), entry.digest.to_hex(), entry.size);
  }
  return text;
}

Result<LauncherCache> load_or_create_cache() {
  LB_ASSIGN_OR_RETURN(const std::filesystem::path dir, cache_dir());
  const std::filesystem::path file = cache_file(dir);
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(file, size_error);
  if (!size_error && size > kMaxCacheFileSize) return file_too_large(file, kMaxCacheFileSize);
  Result<std::string> text = read_utf8_file(file, kMaxCacheFileSize);
  if (!text) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return ErrorChain::from_system(error);
    LauncherCache cache = default_cache();
    LB_TRY(save_cache(cache));
    return cache;
  }
  return decode_cache(*text);
}

Status save_cache(const LauncherCache& cache) {
  LB_ASSIGN_OR_RETURN(const std::filesystem::path dir, cache_dir());
  return write_whole_file(cache_file(dir), encode_cache(cache), 0666);
}

}  // namespace lumbrake::client
