#include "common/blob_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/sha1.h"
#include "common/unique_fd.h"

namespace lumbrake {

namespace {

// A SHA-1 that has taken the blob header of `size` bytes of content: "blob <size>", a zero byte.
Result<Sha1> blob_hash(std::uint64_t size) {
  LB_ASSIGN_OR_RETURN(Sha1 sha, Sha1::create());
  const std::string header = fmt::format("blob {}", size);
  LB_TRY(sha.update(std::span(header.data(), header.size() + 1)));
  return sha;
}

}  // namespace

Result<Digest> blob_digest(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error("cannot read metadata of", path, errno);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  LB_ASSIGN_OR_RETURN(Sha1 sha, blob_hash(static_cast<std::uint64_t>(st.st_size)));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("cannot read", path, errno);
    }
    LB_TRY(sha.update(std::span(buffer, static_cast<std::size_t>(n))));
  }
  LB_ASSIGN_OR_RETURN(const Sha1::Bytes bytes, sha.finish());
  return Digest{bytes};
}

Result<ManifestEntry> hash_file(const std::filesystem::path& file_path) {
  ManifestEntry entry;
  LB_ASSIGN_OR_RETURN(entry.digest, blob_digest(file_path));
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) {
    return os_error("cannot read metadata of", file_path, errno);
  }
  entry.size = static_cast<std::uint64_t>(st.st_size);
  return entry;
}

Result<std::optional<ManifestEntry>> hash_file_as_written(const std::filesystem::path& file_path,
                                                          std::uint64_t size,
                                                          const WriteProgress& progress) {
  constexpr std::optional<ManifestEntry> kNone;
  // The writer has opened (created) the file once it has written anything.
  if (size == 0 || progress.wait_beyond(0) == 0) return kNone;
  const UniqueFd fd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error("cannot open", file_path, errno);
  LB_ASSIGN_OR_RETURN(Sha1 sha, blob_hash(size));
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (std::uint64_t at = 0; at < size;) {
    const std::uint64_t written = std::min(progress.wait_beyond(at), size);
    if (written <= at) return kNone;  // the writer gave up before the end
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), written - at));
    const ssize_t n = ::pread(fd.get(), buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("cannot read", file_path, errno);
    if (n == 0) return kNone;  // shorter than written: someone else cut it
    LB_TRY(sha.update(std::span(buffer.data(), static_cast<std::size_t>(n))));
    at += static_cast<std::uint64_t>(n);
  }
  // The writer cuts an old, longer file to length when it is done.
  progress.wait_done();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error("cannot read metadata of", file_path, errno);
  if (static_cast<std::uint64_t>(st.st_size) != size) return kNone;
  LB_ASSIGN_OR_RETURN(const Sha1::Bytes bytes, sha.finish());
  return std::optional(ManifestEntry{Digest{bytes}, size});
}

}  // namespace lumbrake
