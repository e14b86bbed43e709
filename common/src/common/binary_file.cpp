#include "common/binary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace lumbrake {
namespace {

ErrorChain system_error(std::string_view what, const std::filesystem::path& path) {
  return ErrorChain::from_errno(errno).context(fmt::format("{} {}", what, path.string()));
}

// The most bytes one write(2) call is given. The kernel sizes the page-cache folios of a write by
// its length: one huge write asks for large folios, which on a virtual machine that hands free
// memory back to its host come from memory the host must fault in again. Measured on such a
// machine: a 128 MiB file written over an old one took 0.7-0.9 s in one call and 0.15 s in calls
// of 32 KiB to 1 MiB; in the client, patching files of 64 to 128 MiB, calls of 32 to 256 KiB were
// as fast and calls of 1 MiB as slow as one call per file.
constexpr std::size_t kWriteChunk = 64 * 1024;

// Writes all of `content` to `fd`, repeating partial writes. False with errno set on failure.
bool write_all(int fd, std::span<const std::uint8_t> content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), std::min(content.size(), kWriteChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    content = content.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_binary_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return system_error("cannot open", path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return system_error("cannot stat", path);
  std::vector<std::uint8_t> content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("cannot read", path);
    if (n == 0) break;
    content.insert(content.end(), buffer, buffer + n);
  }
  return content;
}

Status write_binary_file(const std::filesystem::path& path, std::span<const std::uint8_t> content,
                         mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0 || !write_all(fd.get(), content)) return ErrorChain::from_errno(errno);
  return fd.close();
}

Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> content,
                    unsigned mode) {
  std::random_device random;
  const std::filesystem::path temporary =
      path.parent_path() /
      fmt::format(".{}.tmp-{:08x}", path.filename().string(), std::uniform_int_distribution<std::uint32_t>()(random));
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     static_cast<mode_t>(mode)));
  if (fd.get() < 0) return system_error("cannot create", temporary);
  if (!write_all(fd.get(), content)) {
    ErrorChain error = system_error("cannot write", temporary);
    ::unlink(temporary.c_str());
    return error;
  }
  if (auto closed = fd.close(); !closed) {
    ::unlink(temporary.c_str());
    return std::move(closed).error().context(fmt::format("cannot write {}", temporary.string()));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ErrorChain error = system_error("cannot rename over", path);
    ::unlink(temporary.c_str());
    return error;
  }
  return {};
}

}  // namespace lumbrake
