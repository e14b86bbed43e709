#include "common/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/blob_digest.h"
#include "common/parallel.h"
#include "common/relative_path.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;

// What the walk does with symbolic links.
enum class Links {
  kFollow,      // follows every one
  kStayInside,  // follows those that resolve inside the root, leaves out and names the others
};

// `path` with every link, "." and ".." resolved; or the errno of the failure.
struct RealPath {
  fs::path path;
  int error = 0;
};

RealPath real_path(const fs::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  if (!real) return {{}, errno};
  return {real.get(), 0};
}

// The sequential walk: the regular files of the tree in visiting order, and the error that
// stopped the walk, if any (it comes after every file in the list).
class TreeWalk {
 public:
  explicit TreeWalk(Links links) : links_(links) {}

  std::vector<fs::path> files;
  std::optional<ErrorChain> error;
  // Links::kStayInside only: the root with every link resolved, and the links left out.
  fs::path real_root;
  std::vector<SkippedLink> skipped_links;

  void run(const fs::path& root) {
    Status s = start(root);
    if (!s) error = std::move(s).error();
  }

 private:
  Status start(const fs::path& root) {
    if (links_ == Links::kStayInside) {
      RealPath real = real_path(root);
      if (real.error != 0) return os_error("cannot resolve", root, real.error);
      real_root = std::move(real.path);
    }
    return visit(root);
  }

  Status visit(const fs::path& path) {
    struct stat st {};
    bool is_link = false;
    if (links_ == Links::kStayInside) {
      if (::lstat(path.c_str(), &st) != 0) return os_error("cannot read metadata of", path, errno);
      is_link = S_ISLNK(st.st_mode);
      if (is_link) {
        LB_ASSIGN_OR_RETURN(std::optional<SkippedLink> outside, check_link(path));
        if (outside) {
          skipped_links.push_back(std::move(*outside));
          return {};
        }
      }
    }
    if ((links_ == Links::kFollow || is_link) && ::stat(path.c_str(), &st) != 0) {
      return os_error("cannot read metadata of", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // A directory we are already inside (reached again through a symbolic link) would
      // make the walk endless.
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) {
        if (is_link) {
          LB_ASSIGN_OR_RETURN(SkippedLink cycle,
                              left_out(path, SkippedLink::Reason::kAncestor, {}));
          skipped_links.push_back(std::move(cycle));
        }
        return {};
      }
      ancestors_.push_back(id);
      Status s = visit_children(path);
      ancestors_.pop_back();
      return s;
    }
    // Pipes, sockets and devices have no content to record (and a pipe would block).
    if (S_ISREG(st.st_mode)) files.push_back(path);
    return {};
  }

  // Why the link at `path` is left out; nothing when it resolves to a place inside the root.
  // A chain of links is resolved to its end and ".." wherever it comes, so a link counts by
  // where it finally leads, whatever places it passes on the way.
  Result<std::optional<SkippedLink>> check_link(const fs::path& path) const {
    RealPath real = real_path(path);
    if (real.error == 0 && lies_within(real_root, real.path)) return std::optional<SkippedLink>();
    SkippedLink::Reason reason = SkippedLink::Reason::kOutside;
    if (real.error == ENOENT || real.error == ENOTDIR) {
      reason = SkippedLink::Reason::kMissingTarget;
    } else if (real.error == ELOOP) {
      reason = SkippedLink::Reason::kLoop;
    } else if (real.error != 0) {
      return os_error("cannot resolve", path, real.error);
    }
    LB_ASSIGN_OR_RETURN(SkippedLink skipped, left_out(path, reason, std::move(real.path)));
    return std::optional<SkippedLink>(std::move(skipped));
  }

  static Result<SkippedLink> left_out(const fs::path& path, SkippedLink::Reason reason,
                                      fs::path resolved) {
    std::error_code failed;
    fs::path target = fs::read_symlink(path, failed);
    if (failed) return os_error("cannot read the link", path, failed.value());
    return SkippedLink{path, std::move(target).native(), std::move(resolved), reason};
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

  const Links links_;
  std::vector<std::pair<dev_t, ino_t>> ancestors_;
};

// The manifest of the files `walk` found below `root`, hashed on several threads; the walk's
// error, or the first hashing error in walk order.
Result<Manifest> hash_walked_files(const fs::path& root, TreeWalk& walk) {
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
    LB_ASSIGN_OR_RETURN(ManifestPath key, manifest_key(root, walk.files[i]));
    manifest.entries.insert_or_assign(std::move(key), *hash);
  }
  if (walk.error) return std::move(*walk.error);
  return manifest;
}

}  // namespace

Result<Manifest> scan_install_dir(const fs::path& install_path) {
  TreeWalk walk(Links::kFollow);
  walk.run(install_path);
  return hash_walked_files(install_path, walk);
}

Result<ContainedScan> scan_contained_dir(const fs::path& root) {
  TreeWalk walk(Links::kStayInside);
  walk.run(root);
  LB_ASSIGN_OR_RETURN(Manifest manifest, hash_walked_files(root, walk));
  return ContainedScan{std::move(manifest), std::move(walk.real_root),
                       std::move(walk.skipped_links)};
}

}  // namespace lumbrake
