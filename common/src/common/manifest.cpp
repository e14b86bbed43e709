#include "common/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/hex.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace lumbrake {

std::string Digest::to_hex() const { return lumbrake::to_hex(bytes); }

Result<Digest> Digest::from_hex(std::string_view hex) {
  Digest d;
  const auto parsed = parse_hex(hex);
  if (!parsed || parsed->size() != d.bytes.size()) {
    return ErrorChain::message("Invalid digest hex string");
  }
  std::copy(parsed->begin(), parsed->end(), d.bytes.begin());
  return d;
}

namespace {

namespace fs = std::filesystem;

// Files are read through a buffer of this size, one per hashing thread.
constexpr std::size_t kReadBufferSize = 64 * 1024;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// "<what> <path>" with the OS error as its cause, e.g.
// "failed to open /x/y" caused by "Permission denied (os error 13)".
ErrorChain os_error(std::string_view what, const fs::path& path, int errnum) {
  return ErrorChain::from_errno(errnum).context(fmt::format("{} {}", what, path.native()));
}

// An incremental SHA-1 over libcrypto's EVP interface.
class Sha1 {
 public:
  static Result<Sha1> create() {
    Sha1 sha(EVP_MD_CTX_new());
    if (!sha.ctx_ || EVP_DigestInit_ex(sha.ctx_.get(), EVP_sha1(), nullptr) != 1) {
      return ErrorChain::message("SHA-1 is not available from libcrypto");
    }
    return sha;
  }

  Status update(std::span<const char> data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      return ErrorChain::message("SHA-1 update failed");
    }
    return {};
  }

  Result<Digest> finish() {
    Digest d;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), d.bytes.data(), &length) != 1 || length != d.bytes.size()) {
      return ErrorChain::message("SHA-1 finalisation failed");
    }
    return d;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  explicit Sha1(EVP_MD_CTX* ctx) : ctx_(ctx) {}

  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The blob digest of `path`, read through `buffer`.
Result<Digest> blob_digest_with(const fs::path& path, std::span<char> buffer) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error("failed to open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error("failed to read metadata of", path, errno);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  LB_ASSIGN_OR_RETURN(Sha1 sha, Sha1::create());
  // The header is hashed as text: "blob <size>" and a zero byte.
  const std::string header = fmt::format("blob {}", static_cast<std::uint64_t>(st.st_size));
  LB_TRY(sha.update({header.data(), header.size() + 1}));
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("failed to read", path, errno);
    }
    LB_TRY(sha.update(buffer.first(static_cast<std::size_t>(n))));
  }
  return sha.finish();
}

struct FileHash {
  Digest digest;
  std::uint64_t size = 0;
};

// The digest of `path` and its size, queried again after hashing.
Result<FileHash> hash_file(const fs::path& path, std::span<char> buffer) {
  FileHash h;
  LB_ASSIGN_OR_RETURN(h.digest, blob_digest_with(path, buffer));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error("failed to read metadata of", path, errno);
  h.size = static_cast<std::uint64_t>(st.st_size);
  return h;
}

// Replaces every invalid UTF-8 sequence by U+FFFD, one per maximal subpart.
std::string utf8_lossy(std::string_view in) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(in.data()),
                                            in.size());
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Char c = decode_utf8_char(bytes, pos);
    if (c.valid) {
      out.append(in.substr(pos, c.length));
    } else {
      out.append(kReplacementCharacter);
    }
    pos += c.length;
  }
  return out;
}

// A path split into components. An absolute path starts with the component "/".
using Components = std::vector<std::string>;

// The lexical normal form of `path`: "." and empty components are dropped; ".." removes the
// last kept component if that is a name, is dropped after the root, and is kept otherwise
// (nothing kept yet, or a ".." kept before). No file-system access.
Components normalized_components(const fs::path& path) {
  const std::string& text = path.native();
  Components out;
  std::size_t start = 0;
  if (!text.empty() && text.front() == '/') {
    out.emplace_back("/");
    start = 1;
  }
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "/" && out.back() != "..") {
        out.pop_back();
      } else if (out.empty() || out.back() == "..") {
        out.emplace_back(part);
      }
      continue;
    }
    out.emplace_back(part);
  }
  return out;
}

fs::path path_from_components(const Components& components) {
  if (components.empty()) return ".";
  std::string text;
  for (const std::string& c : components) {
    if (!text.empty() && text.back() != '/') text.push_back('/');
    text += c;
  }
  return text;
}

// The components of `path` below `base`, both in normal form; nothing when `path` does not
// lie inside `base` (a ".." left after the common prefix climbs out of it).
std::optional<Components> components_below(const Components& base, const Components& path) {
  if (path.size() < base.size() || !std::equal(base.begin(), base.end(), path.begin())) {
    return std::nullopt;
  }
  Components rest(path.begin() + static_cast<std::ptrdiff_t>(base.size()), path.end());
  if (std::find(rest.begin(), rest.end(), "..") != rest.end()) return std::nullopt;
  return rest;
}

// The manifest key of `file_path`: its components below `install_path`, each converted to
// UTF-8 text, joined by "/".
Result<ManifestPath> manifest_key(const fs::path& install_path, const fs::path& file_path) {
  const auto rest = components_below(normalized_components(install_path),
                                     normalized_components(file_path));
  if (!rest || rest->empty()) {
    return ErrorChain::message(fmt::format("{} does not lie inside the install directory {}",
                                           file_path.native(), install_path.native()));
  }
  ManifestPath key;
  for (const std::string& c : *rest) {
    if (!key.text.empty()) key.text.push_back('/');
    key.text += utf8_lossy(c);
  }
  return key;
}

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
    if (::stat(path.c_str(), &st) != 0) return os_error("failed to read metadata of", path, errno);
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
      if (d == nullptr) return os_error("failed to list", dir, errno);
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
    if (listing_errno != 0) return os_error("failed to list", dir, listing_errno);
    return {};
  }

  std::vector<std::pair<dev_t, ino_t>> ancestors_;
};

// Hashes `files` on up to one thread per core. Slot i holds the result for files[i]; after a
// failure, files later in the list may be left unhashed (empty slots), never earlier ones.
std::vector<std::optional<Result<FileHash>>> hash_files(const std::vector<fs::path>& files) {
  std::vector<std::optional<Result<FileHash>>> results(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{files.size()};

  auto work = [&] {
    std::vector<char> buffer(kReadBufferSize);
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= first_failure.load()) return;
      results[i].emplace(hash_file(files[i], buffer));
      if (!results[i]->has_value()) {
        std::size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };

  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t helpers = std::min(cores, files.size()) - (files.empty() ? 0 : 1);
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; the calling thread still works through the list
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  return results;
}

}  // namespace

Result<Manifest> scan_install_dir(const std::filesystem::path& install_path) {
  TreeWalk walk;
  walk.run(install_path);
  auto hashes = hash_files(walk.files);

  // Recorded in walk order, so the first error in that order is the one reported.
  Manifest manifest;
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    Result<FileHash>& hash = *hashes[i];  // filled up to and including the first failure
    if (!hash) return std::move(hash).error();
    LB_ASSIGN_OR_RETURN(ManifestPath key, manifest_key(install_path, walk.files[i]));
    manifest.entries.insert_or_assign(std::move(key), ManifestEntry{hash->digest, hash->size});
  }
  if (walk.error) return std::move(*walk.error);
  return manifest;
}

Status hash_and_record(Manifest& manifest, const std::filesystem::path& install_path,
                       const std::filesystem::path& file_path) {
  std::vector<char> buffer(kReadBufferSize);
  LB_ASSIGN_OR_RETURN(FileHash hash, hash_file(file_path, buffer));
  LB_ASSIGN_OR_RETURN(ManifestPath key, manifest_key(install_path, file_path));
  manifest.entries.insert_or_assign(std::move(key), ManifestEntry{hash.digest, hash.size});
  return {};
}

Result<Digest> blob_digest(const std::filesystem::path& file_path) {
  std::vector<char> buffer(kReadBufferSize);
  return blob_digest_with(file_path, buffer);
}

Digest manifest_digest(const Manifest& manifest) {
  auto digest = [&]() -> Result<Digest> {
    LB_ASSIGN_OR_RETURN(Sha1 sha, Sha1::create());
    for (const auto& [path, entry] : manifest.entries) {
      LB_TRY(sha.update(path.text));
      LB_TRY(sha.update({reinterpret_cast<const char*>(entry.digest.bytes.data()),
                         entry.digest.bytes.size()}));
    }
    return sha.finish();
  }();
  // SHA-1 from libcrypto's default provider does not fail on a well-formed context; if it
  // ever does, there is no digest to give.
  if (!digest) {
    fmt::print(stderr, "manifest digest: {}\n", digest.error().to_string());
    std::abort();
  }
  return *digest;
}

std::string manifest_listing(const Manifest& manifest) {
  std::string out;
  for (const auto& [path, entry] : manifest.entries) {
    fmt::format_to(std::back_inserter(out), "{} {:08} {}\n", entry.digest.to_hex(), entry.size,
                   path.text);
  }
  return out;
}

Result<std::filesystem::path> resolve_manifest_path(const ManifestPath& path,
                                                    const std::filesystem::path& install_path) {
  if (!path.text.empty() && path.text.front() == '/') {
    return ErrorChain::message("Rejecting absolute manifest path.");
  }
  // The system ends a path at a zero byte, which would turn a name like "..\0x" (harmless
  // here) into ".." there.
  if (path.text.find('\0') != std::string::npos) {
    return ErrorChain::message("Rejecting path that escapes install dir.");
  }
  const fs::path joined = path.text.empty() ? install_path : install_path / path.text;
  const Components resolved = normalized_components(joined);
  const auto below = components_below(normalized_components(install_path), resolved);
  if (!below) return ErrorChain::message("Rejecting path that escapes install dir.");
  // Writing or removing the install directory itself would take the whole tree with it.
  if (below->empty()) return ErrorChain::message("Rejecting path that names the install dir.");
  return path_from_components(resolved);
}

void remove_entry(Manifest& manifest, const ManifestPath& path) { manifest.entries.erase(path); }

}  // namespace lumbrake
