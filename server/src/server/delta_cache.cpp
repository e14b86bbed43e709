#include "server/delta_cache.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/binary_file.h"

namespace lumbrake::server {

DeltaCache::DeltaCache(std::filesystem::path directory, vcdiff::EncodeOptions options,
                       std::size_t max_encodes)
    : directory_(std::move(directory)), options_(options), free_encodes_(std::max<std::size_t>(max_encodes, 1)) {}

Result<StoredDelta> DeltaCache::delta(const std::filesystem::path& old_file,
                                      const Digest& old_digest,
                                      const std::filesystem::path& new_file,
                                      const Digest& new_digest) {
  const std::filesystem::path stored =
      directory_ / fmt::format("{}-{}.vcdiff", old_digest.to_hex(), new_digest.to_hex());
  std::error_code error;
  if (const std::uintmax_t size = std::filesystem::file_size(stored, error); !error) {
    return StoredDelta{stored, size};
  }
  {
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [this] { return free_encodes_ > 0; });
    --free_encodes_;
  }
  // Another thread may have stored it while this one waited.
  const std::uintmax_t size = std::filesystem::file_size(stored, error);
  auto encoded = !error ? Result<StoredDelta>(StoredDelta{stored, size})
                        : encode(old_file, new_file, stored);
  {
    const std::lock_guard lock(mutex_);
    ++free_encodes_;
  }
  turn_.notify_one();
  return encoded;
}

Result<StoredDelta> DeltaCache::encode(const std::filesystem::path& old_file,
                                       const std::filesystem::path& new_file,
                                       const std::filesystem::path& stored) {
  LB_ASSIGN_OR_RETURN(const auto source, read_binary_file(old_file));
  LB_ASSIGN_OR_RETURN(const auto target, read_binary_file(new_file));
  auto encoded = vcdiff::encode(source, target, options_);
  if (!encoded) {
    return std::move(encoded).error().context(
        fmt::format("encoding the delta from {} to {}", old_file.string(), new_file.string()));
  }
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  if (error) {
    return ErrorChain::from_system(error).context(
        fmt::format("cannot create {}", directory_.string()));
  }
  LB_TRY(replace_file(stored, *encoded));
  return StoredDelta{stored, encoded->size()};
}

}  // namespace lumbrake::server
