#include "server/delta_cache.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/binary_file.h"

namespace lumbrake::server {

DeltaCache::DeltaCache(std::filesystem::path directory, vcdiff::EncodeOptions options)
    : directory_(std::move(directory)), options_(options) {}

Result<StoredDelta> DeltaCache::delta(const std::filesystem::path& old_file,
                                      const Digest& old_digest,
                                      const std::filesystem::path& new_file,
                                      const Digest& new_digest) {
  const std::filesystem::path stored =
      directory_ / fmt::format("{}-{}.vcdiff", old_digest.to_hex(), new_digest.to_hex());
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(stored, error);
  if (!error) return StoredDelta{stored, size};

  LB_ASSIGN_OR_RETURN(const auto source, read_binary_file(old_file));
  LB_ASSIGN_OR_RETURN(const auto target, read_binary_file(new_file));
  auto encoded = vcdiff::encode(source, target, options_);
  if (!encoded) {
    return std::move(encoded).error().context(
        fmt::format("encoding the delta from {} to {}", old_file.string(), new_file.string()));
  }
  std::filesystem::create_directories(directory_, error);
  if (error) {
    return ErrorChain::from_system(error).context(
        fmt::format("cannot create {}", directory_.string()));
  }
  LB_TRY(replace_file(stored, *encoded));
  return StoredDelta{stored, encoded->size()};
}

}  // namespace lumbrake::server
