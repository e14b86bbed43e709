#include "server/delta_cache.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/binary_file.h"

namespace lumbrake::server {

namespace {

// The delta stored at `file`, if there is one.
std::optional<StoredDelta> stored_at(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) return std::nullopt;
  return StoredDelta{file, size};
}

}  // namespace

DeltaCache::DeltaCache(std::filesystem::path directory, vcdiff::EncodeOptions options,
                       std::size_t max_encodes)
    : directory_(std::move(directory)),
      options_(options),
      free_encodes_(std::max<std::size_t>(max_encodes, 1)) {}

Result<StoredDelta> DeltaCache::delta(const std::filesystem::path& old_file,
                                      const Digest& old_digest,
                                      const std::filesystem::path& new_file,
                                      const Digest& new_digest) {
  const std::filesystem::path stored =
      directory_ / fmt::format("{}-{}.vcdiff", old_digest.to_hex(), new_digest.to_hex());
  if (auto found = stored_at(stored)) return *found;

  // Takes an encode slot and gives it back however the encode ends (a failed allocation throws).
  struct Slot {
    DeltaCache& cache;
    explicit Slot(DeltaCache& owner) : cache(owner) {
      std::unique_lock lock(cache.mutex_);
      cache.turn_.wait(lock, [this] { return cache.free_encodes_ > 0; });
      --cache.free_encodes_;
    }
    ~Slot() {
      {
        const std::lock_guard lock(cache.mutex_);
        ++cache.free_encodes_;
      }
      cache.turn_.notify_one();
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
  };
  const Slot slot(*this);
  // Another thread may have stored it while this one waited.
  if (auto found = stored_at(stored)) return *found;
  return encode(old_file, new_file, stored);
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
  LB_ASSIGN_OR_RETURN(const bool created, create_file_once(stored, *encoded));
  // Another server sharing the directory may have stored it first: that one is served, so that
  // the size a plan records stays the size of the file it sends.
  if (!created) {
    if (auto found = stored_at(stored)) return *found;
  }
  return StoredDelta{stored, encoded->size()};
}

}  // namespace lumbrake::server
