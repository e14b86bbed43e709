// FileData: an operation's data file, opened at its first read. What the page cache holds is
// opened and read at once, on the session's own thread; whatever would wait for the disk (a
// path not in the kernel's lookup cache, data not in the page cache) is read on the blocking
// executor, so that the connections' threads never wait for the disk (docs/design.md).
// A file of the release (`release` given) is opened by its path, which may lead through links
// set up after the release was loaded: it is read only if it still lies inside the release.
//
// Thread safety: one task at a time; the reads it hands to the blocking executor are awaited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "protocol/channel.h"
#include "server/release.h"

namespace lumbrake::server {

class FileData final : public DataSource {
 public:
  // `bytes`: the size the plan found; `buffer` holds what read_at() returns.
  FileData(std::filesystem::path file, std::uint64_t bytes, const Release* release,
           asio::any_io_executor blocking, std::vector<std::uint8_t>& buffer)
      : file_(std::move(file)),
        bytes_(bytes),
        release_(release),
        blocking_(std::move(blocking)),
        buffer_(buffer) {}

  std::uint64_t size() const override { return bytes_; }

  // Opens the file, if it has not been opened yet; fails when it cannot be, or has another size
  // than planned.
  asio::awaitable<Status> open();

  asio::awaitable<Result<std::span<const std::uint8_t>>> read_at(std::uint64_t offset,
                                                                 std::size_t max) override;

 private:
  enum class Wait { No, Yes };

  // With Wait::No nothing when opening would wait for the disk.
  std::optional<Status> open_file(Wait wait);
  // The piece at `offset`; with Wait::No nothing when that would wait for the disk.
  std::optional<Result<std::span<const std::uint8_t>>> read(std::uint64_t offset, std::size_t max,
                                                            Wait wait);
  ErrorChain changed() const;

  std::filesystem::path file_;
  std::uint64_t bytes_;
  const Release* release_;  // the release whose file file_ is; null for a stored delta
  asio::any_io_executor blocking_;
  std::vector<std::uint8_t>& buffer_;
  std::optional<UniqueFd> fd_;
};

}  // namespace lumbrake::server
