#include "common/blob_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/sha1.h"
#include "common/unique_fd.h"

namespace lumbrake {

Result<Digest> blob_digest(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error("cannot read metadata of", path, errno);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  LB_ASSIGN_OR_RETURN(Sha1 sha, Sha1::create());
  // The header is hashed as text: "blob <size>" and a zero byte.
  const std::string header = fmt::format("blob {}", static_cast<std::uint64_t>(st.st_size));
  LB_TRY(sha.update(std::span(header.data(), header.size() + 1)));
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

}  // namespace lumbrake
