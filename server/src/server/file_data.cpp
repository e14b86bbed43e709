#include "server/file_data.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/error.h"
#include "common/run_on.h"

namespace lumbrake::server {
namespace {

// Opens `path` for reading only if its lookup needs no disk (RESOLVE_CACHED); -1 otherwise,
// also where the kernel has no such open.
int open_cached(const std::filesystem::path& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how)));
}

}  // namespace

asio::awaitable<Status> FileData::open() {
  if (fd_) co_return Status();
  if (auto cached = open_file(Wait::No)) co_return std::move(*cached);
  auto opening = [&] { return open_file(Wait::Yes).value(); };
  co_return co_await run_on(blocking_, std::move(opening));
}

asio::awaitable<Result<std::span<const std::uint8_t>>> FileData::read_at(std::uint64_t offset,
                                                                         std::size_t max) {
  if (auto cached = read(offset, max, Wait::No)) co_return std::move(*cached);
  auto reading = [&] { return read(offset, max, Wait::Yes).value(); };
  co_return co_await run_on(blocking_, std::move(reading));
}

std::optional<Status> FileData::open_file(Wait wait) {
  UniqueFd opened(wait == Wait::Yes ? ::open(file_.c_str(), O_RDONLY | O_CLOEXEC)
                                    : open_cached(file_));
  if (opened.get() < 0) {
    if (wait == Wait::No) return std::nullopt;
    return os_error("cannot open", file_, errno);
  }
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return os_error("cannot read", file_, errno);
  if (static_cast<std::uint64_t>(info.st_size) != bytes_) return changed();
  if (release_ != nullptr) {
    if (Status inside = release_->check_inside(opened.get(), file_); !inside) {
      return std::move(inside).error();
    }
  }
  fd_.emplace(std::move(opened));
  return Status();
}

std::optional<Result<std::span<const std::uint8_t>>> FileData::read(std::uint64_t offset,
                                                                    std::size_t max, Wait wait) {
  if (!fd_) {
    std::optional<Status> opened = open_file(wait);
    if (!opened) return std::nullopt;
    if (!*opened) return std::move(*opened).error();
  }
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(max, bytes_ - offset));
  buffer_.resize(std::max(buffer_.size(), length));
  for (std::size_t done = 0; done < length;) {
    iovec part{buffer_.data() + done, length - done};
    const ssize_t got = ::preadv2(fd_->get(), &part, 1, static_cast<off_t>(offset + done),
                                  wait == Wait::No ? RWF_NOWAIT : 0);
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN: not all in the page cache; EOPNOTSUPP: a file system that cannot tell.
    if (got < 0 && wait == Wait::No) return std::nullopt;
    if (got < 0) return os_error("cannot read", file_, errno);
    if (got == 0) return changed();
    done += static_cast<std::size_t>(got);
  }
  return std::span<const std::uint8_t>(buffer_.data(), length);
}

ErrorChain FileData::changed() const {
  return ErrorChain::message(fmt::format("{} changed size since it was planned", file_.string()));
}

}  // namespace lumbrake::server
