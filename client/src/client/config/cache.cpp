#include "client/config/cache.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "client/config/toml_writer.h"
#include "client/error_codes.h"
#include "common/text_file.h"
#include "common/toml_reader.h"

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
