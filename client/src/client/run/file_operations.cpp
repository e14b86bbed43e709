#include "client/run/file_operations.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/error_codes.h"
#include "client/run/install_manifest.h"
#include "common/binary_file.h"
#include "common/blob_digest.h"
#include "vcdiff/decoder.h"

namespace lumbrake::client {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kNewFileMode = 0666;

Status create_parent_directories(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return ErrorChain::from_system(error);
  return {};
}

// Whether something exists at `path`, following symbolic links: a link whose target is
// missing counts as nothing. Every other failure is an error, ENOTDIR included (a file stands
// where the path needs a directory).
Result<bool> exists_following_links(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return true;
  const int error = errno;
  if (error == ENOENT) return false;
  // A link whose target lies below a file: that target is missing too.
  if (error == ENOTDIR && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return false;
  }
  return ErrorChain::from_errno(error);
}

// Whether anything stands at `path` itself, a symbolic link included whatever it points to.
// A file written over a link would go to the link's target, which may lie anywhere.
Result<bool> entry_exists(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT) return false;
  return ErrorChain::from_errno(errno);
}

// Removes `path` as a file, else as an empty directory, else as a whole tree (a symbolic link
// is removed itself, never what it points to). The error is the last way's.
Status remove_entry_any_way(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  if (::rmdir(path.c_str()) == 0) return {};
  std::error_code error;
  fs::remove_all(path, error);
  if (error) return ErrorChain::from_system(error);
  return {};
}

// Whether the directory `path` has no entries besides "." and "..".
Result<bool> directory_is_empty(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return ErrorChain::from_errno(errno);
  bool empty = true;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  const int read_error = errno;
  ::closedir(dir);
  if (empty && read_error != 0) return ErrorChain::from_errno(read_error);
  return empty;
}

// Records the entry of `file` as `read_back` read it back.
Status record_read_back(Manifest& manifest, const fs::path& install_path, const fs::path& file,
                        ReadBack& read_back) {
  LB_ASSIGN_OR_RETURN(const ManifestEntry entry, read_back.entry(file));
  return record_entry(manifest, install_path, file, entry);
}

}  // namespace

Status add_path(Manifest& manifest, const fs::path& install_path, const ManifestPath& path,
                std::span<const std::uint8_t> data) {
  LB_ASSIGN_OR_RETURN(const fs::path resolved,
                      resolve_manifest_path(path, install_path).context(context_of(Code::kEA018)));
  LB_TRY(create_parent_directories(resolved).context(context_of(Code::kEA019)));
  LB_ASSIGN_OR_RETURN(const bool exists, entry_exists(resolved).context(context_of(Code::kEA020)));
  if (exists) LB_TRY(remove_entry_any_way(resolved).context(context_of(Code::kEA021)));
  ReadBack read_back;
  LB_TRY(read_back.write(resolved, data).context(context_of(Code::kEA022)));
  return record_read_back(manifest, install_path, resolved, read_back)
      .context(context_of(Code::kEA023));
}

Status remove_path(Manifest& manifest, const fs::path& install_path, const ManifestPath& path) {
  LB_ASSIGN_OR_RETURN(const fs::path resolved,
                      resolve_manifest_path(path, install_path).context(context_of(Code::kEA024)));
  LB_ASSIGN_OR_RETURN(const bool exists,
                      exists_following_links(resolved).context(context_of(Code::kEA026)));
  if (exists) LB_TRY(remove_entry_any_way(resolved).context(context_of(Code::kEA027)));
  // Only the one level above: the path lies strictly inside the install directory, so its
  // parent is the install directory or a directory inside it.
  const fs::path parent = resolved.parent_path();
  if (!parent.empty()) {
    LB_ASSIGN_OR_RETURN(const bool empty,
                        directory_is_empty(parent).context(context_of(Code::kEA010)));
    if (empty && ::rmdir(parent.c_str()) != 0) {
      return ErrorChain::from_errno(errno).context(context_of(Code::kEA028));
    }
  }
  remove_entry(manifest, path);
  return {};
}

Status patch_path(Manifest& manifest, const fs::path& install_path, const ManifestPath& path,
                  const Diff& diff) {
  LB_ASSIGN_OR_RETURN(const fs::path resolved,
                      resolve_manifest_path(path, install_path).context(context_of(Code::kEA029)));
  struct stat status {};
  if (::lstat(resolved.c_str(), &status) != 0) {
    return ErrorChain::from_errno(errno).context(context_of(Code::kEA030));
  }
  if (!S_ISREG(status.st_mode)) return coded_message(Code::kEA031);
  LB_TRY(create_parent_directories(resolved).context(context_of(Code::kEA032)));
  ReadBack read_back;
  LB_TRY(apply_diff(diff, resolved, read_back).context(context_of(Code::kEA033)));
  return record_read_back(manifest, install_path, resolved, read_back)
      .context(context_of(Code::kEA034));
}

Status apply_diff(const Diff& diff, const fs::path& file, ReadBack& read_back) {
  LB_ASSIGN_OR_RETURN(KeptBytes current, read_binary_file<KeptBytes>(file));
  if (diff.kind == DiffKind::FullData) {
    // The current content is read all the same, so an unreadable file fails here too.
    current = {};
    return read_back.write(file, diff.data);
  }
  LB_ASSIGN_OR_RETURN(const KeptBytes content, vcdiff::decode<KeptBytes>(current, diff.data));
  current = {};
  return read_back.write(file, content);
}

Status ReadBack::write(const fs::path& file, std::span<const std::uint8_t> content) {
  followed_.reset();
  if (content.size() < kFollowedBytes) return write_binary_file(file, content, kNewFileMode);
  WriteProgress progress;
  Result<std::optional<ManifestEntry>> followed = std::optional<ManifestEntry>();
  std::optional<std::thread> reader;
  try {
    reader.emplace([&] { followed = hash_file_as_written(file, content.size(), progress); });
  } catch (const std::system_error&) {
    return write_binary_file(file, content, kNewFileMode);  // no second thread: one after the other
  }
  Status written = write_binary_file(file, content, kNewFileMode,
                                     [&](std::size_t bytes) { progress.written(bytes); });
  progress.done();
  reader->join();
  // A read-back that failed, or found the file other than written, is done again whole by
  // entry(): its error, if it has one, is that one's.
  if (written && followed) followed_ = *followed;
  return written;
}

Result<ManifestEntry> ReadBack::entry(const fs::path& file) {
  if (const std::optional<ManifestEntry> followed = std::exchange(followed_, {})) return *followed;
  return hash_file(file);
}

}  // namespace lumbrake::client
