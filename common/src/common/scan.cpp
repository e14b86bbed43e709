#include "common/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/blob_digest.h"
#include "common/parallel.h"
#include "common/relative_path.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;

// The sequential walk: the regular files of the tree in visiting order, and the error that
// stopped the walk, if any (it comes after every file in the list).
class TreeWalk {
 public:
  std::vector<fs::path> files;
  std::optional<ErrorChain> error;

  void run(const fs::path& root) {
    Status s = visit(root);
    if (!s) error = std::move(s).error();
  }

 private:
  Status visit(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_error("cannot read metadata of", path, errno);
    if (S_ISDIR(st.st_mode)) {
      // A directory we are already inside (reached again through a symbolic link) would
      // make the walk endless.
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) return {};
      ancestors_.push_back(id);
      Status s = visit_children(path);
      ancestors_.pop_back();
      return s;
    }
    // Pipes, sockets and devices have no content to record (and a pipe would block).
    if (S_ISREG(st.st_mode)) files.push_back(path);
    return {};
  }

  Status visit_children(const fs::path& dir) {
    // The listing is read whole before descending so that open directories do not pile up
    // with the depth; a listing error is reported after the entries read before it.
    std::vector<std::string> names;
    int listing_errno = 0;
    {
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) return os_error("cannot list", dir, errno);
      for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (entry == nullptr) {
          listing_errno = errno;
          break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
      }
      ::closedir(d);
    }
    for (const std::string& name : names) LB_TRY(visit(dir / name));
    if (listing_errno != 0) return os_error("cannot list", dir, listing_errno);
    return {};
  }

  std::vector<std::pair<dev_t, ino_t>> ancestors_;
};

}  // namespace

Result<Manifest> scan_install_dir(const fs::path& install_path) {
  TreeWalk walk;
  walk.run(install_path);

  // Slot i holds the hash of walk.files[i]. After a failure, later files may be left unhashed
  // (empty slots), never earlier ones.
  std::vector<std::optional<Result<ManifestEntry>>> hashes(walk.files.size());
  for_each_index(walk.files.size(), core_count(), [&](std::size_t i) {
    return hashes[i].emplace(hash_file(walk.files[i])).has_value();
  });

  // Recorded in walk order, so the first error in that order is the one reported.
  Manifest manifest;
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    Result<ManifestEntry>& hash = *hashes[i];  // filled up to and including the first failure
    if (!hash) return std::move(hash).error();
    LB_ASSIGN_OR_RETURN(ManifestPath key, manifest_key(install_path, walk.files[i]));
    manifest.entries.insert_or_assign(std::move(key), *hash);
  }
  if (walk.error) return std::move(*walk.error);
  return manifest;
}

}  // namespace lumbrake
