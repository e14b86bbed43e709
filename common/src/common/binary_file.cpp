#include "common/binary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "common/tuning.h"
#include "common/unique_fd.h"

namespace lumbrake {
namespace {

// Writes all of `content` to `fd`, repeating partial writes, and tells `written` (if set) the
// count so far after each. False with errno set on failure.
bool write_all(int fd, std::span<const std::uint8_t> content,
               const std::function<void(std::size_t)>& written) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n =
        ::write(fd, content.data() + done, std::min(content.size() - done, tuning::kWriteChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
    if (written) written(done);
  }
  return true;
}

// How read errors name themselves: with the path and the step ("cannot open <path>" around
// the system's error), or as the system's error alone.
enum class Naming { kWithPath, kBare };

ErrorChain read_error(Naming naming, std::string_view what, const std::filesystem::path& path) {
  if (naming == Naming::kBare) return ErrorChain::from_errno(errno);
  return os_error(what, path, errno);
}

// The whole file at `path`, as a vector of bytes or a string: one read loop for both. The
// file is read straight into the container, sized as fstat says; what comes beyond that (a
// file that grew, or a device whose size reads as 0) goes through a spare buffer.
template <typename Bytes>
Result<Bytes> read_whole(const std::filesystem::path& path, std::uint64_t max_size, Naming naming) {
  using Byte = typename Bytes::value_type;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return read_error(naming, "cannot open", path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return read_error(naming, "cannot stat", path);
  const auto expected = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), max_size));
  Bytes content;
  content.reserve(expected);
  content.resize(expected);
  std::size_t used = 0;
  char spare[64 * 1024];
  for (;;) {
    const bool room = used < content.size();
    char* into = room ? reinterpret_cast<char*>(content.data()) + used : spare;
    const ssize_t n = ::read(fd.get(), into, room ? content.size() - used : sizeof spare);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(naming, "cannot read", path);
    if (n == 0) break;
    if (!room) {
      if (static_cast<std::uint64_t>(n) > max_size - used) return file_too_large(path, max_size);
      const auto* bytes = reinterpret_cast<const Byte*>(spare);
      content.insert(content.end(), bytes, bytes + n);
    }
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

}  // namespace

ErrorChain file_too_large(const std::filesystem::path& path, std::uint64_t max_size) {
  return ErrorChain::message(fmt::format("{} is larger than {} bytes", path.string(), max_size));
}

Result<std::vector<std::uint8_t>> read_binary_file(const std::filesystem::path& path) {
  return read_whole<std::vector<std::uint8_t>>(path, kNoSizeLimit, Naming::kWithPath);
}

Result<std::string> read_text_bytes(const std::filesystem::path& path, std::uint64_t max_size) {
  return read_whole<std::string>(path, max_size, Naming::kBare);
}

Status write_binary_file(const std::filesystem::path& path, std::span<const std::uint8_t> content,
                         mode_t mode, const std::function<void(std::size_t)>& written) {
  // Written over the old bytes and cut to length after, not truncated first: an existing file's
  // page cache and disk blocks are reused rather than freed and allocated again (and ext4
  // flushes a file that was truncated to nothing when it is closed).
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0 || !write_all(fd.get(), content, written)) return ErrorChain::from_errno(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return ErrorChain::from_errno(errno);
  if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > content.size() &&
      ::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) {
    return ErrorChain::from_errno(errno);
  }
  return fd.close();
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Seeded once a thread: opening the system's random source for every name cost more than the
  // write of a small file. The names need only differ, O_EXCL settles the rest.
  thread_local std::mt19937_64 random{std::random_device()()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kAlphabet[pick(random)];
  return suffix;
}

Result<TemporaryFile> create_temporary_beside(const std::filesystem::path& path,
                                              std::string_view prefix, mode_t mode,
                                              const std::function<std::string()>& next_suffix) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::filesystem::path candidate = path.parent_path() / (std::string(prefix) + next_suffix());
    UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() >= 0) return TemporaryFile{std::move(candidate), std::move(fd)};
    if (errno != EEXIST) return os_error("cannot create", candidate, errno);
  }
  return ErrorChain::message("too many temporary files exist");
}

Status rename_over(const std::filesystem::path& temporary, const std::filesystem::path& path) {
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ErrorChain error = ErrorChain::from_errno(errno).context(
        fmt::format("cannot rename {} over {}", temporary.string(), path.string()));
    ::unlink(temporary.c_str());
    return error;
  }
  return {};
}

Result<std::filesystem::path> write_temporary_beside(
    const std::filesystem::path& path, unsigned mode,
    const std::function<Status(const TemporaryFile&)>& fill) {
  LB_ASSIGN_OR_RETURN(TemporaryFile temporary,
                      create_temporary_beside(path, "." + path.filename().string() + ".tmp-",
                                              static_cast<mode_t>(mode)));
  Status written = fill(temporary);
  if (written) {
    written = temporary.fd.close().context(fmt::format("cannot write {}", temporary.path.string()));
  }
  if (!written) {
    ::unlink(temporary.path.c_str());
    return std::move(written).error();
  }
  return temporary.path;
}

namespace {

// Writes `content` to a new file beside `path`; returns the new file's name. On failure no file
// is left.
Result<std::filesystem::path> write_beside(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> content, unsigned mode) {
  return write_temporary_beside(path, mode, [&](const TemporaryFile& temporary) -> Status {
    if (!write_all(temporary.fd.get(), content, {})) {
      return os_error("cannot write", temporary.path, errno);
    }
    return {};
  });
}

}  // namespace

Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> content,
                    unsigned mode) {
  LB_ASSIGN_OR_RETURN(const std::filesystem::path temporary, write_beside(path, content, mode));
  return rename_over(temporary, path);
}

Result<bool> create_file_once(const std::filesystem::path& path,
                              std::span<const std::uint8_t> content, unsigned mode) {
  LB_ASSIGN_OR_RETURN(const std::filesystem::path temporary, write_beside(path, content, mode));
  return link_once(temporary, path);
}

Result<bool> link_once(const std::filesystem::path& temporary, const std::filesystem::path& path) {
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return true;
  if (link_errno == EEXIST) return false;
  return os_error("cannot create", path, link_errno);
}

}  // namespace lumbrake
