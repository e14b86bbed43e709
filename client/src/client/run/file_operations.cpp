#include "client/run/file_operations.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/error_codes.h"
#include "client/run/install_manifest.h"
#include "common/binary_file.h"
#include "common/blob_digest.h"
#include "common/unique_fd.h"
#include "vcdiff/format.h"
#include "vcdiff/io.h"

namespace lumbrake::client {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kNewProgramMode = 0777;
constexpr mode_t kPermissionBits = 0777;

// Runs one step of an operation: its failure, a failed allocation included, is `code` around
// the cause.
template <typename Step>
auto coded(Code code, Step&& run_step) -> decltype(run_step()) {
  try {
    return std::forward<Step>(run_step)().context(context_of(code));
  } catch (const std::bad_alloc&) {
    return ErrorChain::message("out of memory").context(context_of(code));
  }
}

// How many first bytes tell a program from other content, and whether `head` begins one: an ELF
// executable or a script with an interpreter line.
constexpr std::size_t kProgramMagicBytes = 4;
bool begins_program(std::span<const std::uint8_t> head) {
  constexpr std::uint8_t kElf[] = {0x7F, 'E', 'L', 'F'};
  const auto begins = [head](std::span<const std::uint8_t> magic) {
    return head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
  };
  constexpr std::uint8_t kInterpreter[] = {'#', '!'};
  return begins(kElf) || begins(kInterpreter);
}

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

// What stands at `path` itself, a symbolic link included whatever it points to (a file written
// over a link would go to the link's target, which may lie anywhere); nothing when nothing does.
Result<std::optional<struct stat>> entry_at(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return std::optional(status);
  if (errno == ENOENT) return std::optional<struct stat>();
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

// Records the entry of `file` as `read_back` reads it back.
Status record_read_back(Manifest& manifest, const fs::path& install_path, const fs::path& file,
                        ReadBack& read_back) {
  LB_ASSIGN_OR_RETURN(const ManifestEntry entry, read_back.entry(file));
  return record_entry(manifest, install_path, file, entry);
}

ErrorChain more_data_than(std::uint64_t size) {
  return ErrorChain::message(fmt::format("more data than the {} bytes announced", size));
}

ErrorChain data_ended(std::uint64_t got, std::uint64_t size) {
  return ErrorChain::message(
      fmt::format("the data ended after {} of the {} bytes announced", got, size));
}

// What both changes share: the data checked against the size announced as it comes, the steps
// of writing and of recording the entry with their codes, the entry taken from the read-back.
class CheckedChange : public FileChange {
 public:
  Status write(std::span<const std::uint8_t> piece) final {
    return coded(write_code_, [&]() -> Status {
      if (piece.size() > size_ - received_) return more_data_than(size_);
      received_ += piece.size();
      return put(piece);
    });
  }

  Status finish() final {
    LB_TRY(coded(write_code_, [&]() -> Status {
      if (received_ != size_) return data_ended(received_, size_);
      return complete();
    }));
    return coded(record_code_,
                 [&] { return record_read_back(manifest_, install_path_, file_, read_back_); });
  }

 protected:
  CheckedChange(Manifest& manifest, fs::path install_path, fs::path file, std::uint64_t size,
                Code write_code, Code record_code)
      : manifest_(manifest),
        install_path_(std::move(install_path)),
        file_(std::move(file)),
        size_(size),
        write_code_(write_code),
        record_code_(record_code) {}

  // A piece of the data, within the size announced.
  virtual Status put(std::span<const std::uint8_t> piece) = 0;
  // After all the data: the file is complete at its path.
  virtual Status complete() = 0;

  const fs::path& file() const { return file_; }
  std::uint64_t size() const { return size_; }
  ReadBack& read_back() { return read_back_; }

 private:
  Manifest& manifest_;
  fs::path install_path_;
  fs::path file_;
  std::uint64_t size_;
  Code write_code_;
  Code record_code_;
  std::uint64_t received_ = 0;
  ReadBack read_back_;
};

// An add: the file is created once its first bytes tell its mode, and written as the data comes.
class AddChange final : public CheckedChange {
 public:
  AddChange(Manifest& manifest, fs::path install_path, fs::path file, std::uint64_t size,
            std::optional<mode_t> kept_mode)
      : CheckedChange(manifest, std::move(install_path), std::move(file), size, Code::kEA022,
                      Code::kEA023),
        kept_mode_(kept_mode) {}

 private:
  Status put(std::span<const std::uint8_t> piece) override {
    if (!writer_) {
      const std::size_t wanted = static_cast<std::size_t>(
          std::min<std::uint64_t>(kProgramMagicBytes, size()) - head_.size());
      const std::size_t taken = std::min(wanted, piece.size());
      head_.insert(head_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(taken));
      piece = piece.subspan(taken);
      if (taken < wanted) return {};
      LB_TRY(create());
    }
    return write_out(piece);
  }

  // Creates the file with its mode and writes the first bytes that told it.
  Status create() {
    const mode_t mode = kept_mode_ ? 0600 : begins_program(head_) ? kNewProgramMode : kNewFileMode;
    fd_.emplace(::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd_->get() < 0) return os_error("cannot create", file(), errno);
    if (kept_mode_ && ::fchmod(fd_->get(), *kept_mode_) != 0) {
      return os_error("cannot set the mode of", file(), errno);
    }
    writer_.emplace(fd_->get(), file());
    read_back().follow(file(), size());
    return write_out(head_);
  }

  Status write_out(std::span<const std::uint8_t> bytes) {
    LB_TRY(writer_->write(bytes));
    read_back().written(writer_->written());
    return {};
  }

  Status complete() override {
    if (!writer_) LB_TRY(create());
    return fd_->close().context(fmt::format("cannot write {}", file().string()));
  }

  std::optional<mode_t> kept_mode_;  // the permission bits of the file it replaces
  std::vector<std::uint8_t> head_;  // the first bytes, until the file is created
  std::optional<UniqueFd> fd_;
  std::optional<vcdiff::FileWriter> writer_;
};

// A patch: the new content is written to a new file beside the old one, decoded from the delta
// over the old content or taken as it comes, and renamed over the old file once it is complete;
// or, for a small diff of a small content, built in memory and written over the old file.
class PatchChange final : public CheckedChange {
 public:
  PatchChange(Manifest& manifest, fs::path install_path, fs::path file, DiffKind kind,
              std::uint64_t size, UniqueFd old, const struct stat& old_status,
              const PatchOptions& options)
      : CheckedChange(manifest, std::move(install_path), std::move(file), size, Code::kEA033,
                      Code::kEA034),
        kind_(kind),
        options_(options),
        old_(std::move(old)),
        old_mode_(old_status.st_mode & kPermissionBits),
        old_reader_(old_.get(), static_cast<std::uint64_t>(old_status.st_size), this->file()) {}

  ~PatchChange() override {
    if (temporary_ && !renamed_) ::unlink(temporary_->path.c_str());
  }

  PatchChange(const PatchChange&) = delete;
  PatchChange& operator=(const PatchChange&) = delete;

 private:
  bool taken_whole() const { return size() < options_.whole_diff; }

  Status put(std::span<const std::uint8_t> piece) override {
    if (taken_whole()) {
      whole_.insert(whole_.end(), piece.begin(), piece.end());
      return {};
    }
    if (!temporary_) LB_TRY(start_new_file(kind_ == DiffKind::FullData ? std::optional(size())
                                                                         : std::nullopt));
    return feed(piece);
  }

  Status complete() override {
    if (taken_whole()) {
      const std::optional<std::uint64_t> content_size =
          kind_ == DiffKind::FullData ? std::optional(size())
                                      : vcdiff::announced_target_size(whole_);
      if (content_size && *content_size <= options_.in_place_content) return write_in_place();
      LB_TRY(start_new_file(content_size));
      LB_TRY(feed(whole_));
    }
    if (decoder_) {
      LB_TRY(decoder_->finish());
      read_back().written(writer_->written());  // the windows the decoder still held
    }
    LB_TRY(temporary_->fd.close().context(fmt::format("cannot write {}", temporary_->path.string())));
    // The read-back is done with the new file before it takes the old one's name.
    read_back().wait();
    LB_TRY(rename_over(temporary_->path, file()));
    renamed_ = true;
    return {};
  }

  // The new file beside the old one, with the old one's mode; `content_size`, when known, lets
  // the read-back follow the writes.
  Status start_new_file(std::optional<std::uint64_t> content_size) {
    LB_ASSIGN_OR_RETURN(TemporaryFile temporary,
                        create_temporary_beside(file(), "." + file().filename().string() + ".new-",
                                                0600));
    temporary_.emplace(std::move(temporary));
    if (::fchmod(temporary_->fd.get(), old_mode_) != 0) {
      return os_error("cannot set the mode of", temporary_->path, errno);
    }
    writer_.emplace(temporary_->fd.get(), temporary_->path);
    if (kind_ == DiffKind::VcDiff) decoder_.emplace(old_reader_, *writer_, options_.decode);
    if (content_size) {
      read_back().follow(temporary_->path, *content_size);
      following_ = true;
    }
    return {};
  }

  Status feed(std::span<const std::uint8_t> piece) {
    if (decoder_) {
      LB_TRY(decoder_->add(piece));
      // A delta that gives its target's size up front lets the read-back follow the writes.
      if (!following_) {
        if (const auto size = vcdiff::target_size_in(decoder_->application_header())) {
          read_back().follow(temporary_->path, *size);
          following_ = true;
        }
      }
    } else {
      LB_TRY(writer_->write(piece));
    }
    read_back().written(writer_->written());
    return {};
  }

  // Builds the new content in memory and writes it over the old file.
  Status write_in_place() {
    if (kind_ == DiffKind::FullData) return write_binary_file(file(), whole_, kNewFileMode);
    std::vector<std::uint8_t> content;
    vcdiff::VectorWriter writer(content);
    vcdiff::Decoder decoder(old_reader_, writer, options_.decode);
    LB_TRY(decoder.add(whole_));
    LB_TRY(decoder.finish());
    return write_binary_file(file(), content, kNewFileMode);
  }

  DiffKind kind_;
  PatchOptions options_;
  UniqueFd old_;
  mode_t old_mode_;
  vcdiff::FileReader old_reader_;
  std::vector<std::uint8_t> whole_;  // a diff taken whole
  std::optional<TemporaryFile> temporary_;
  std::optional<vcdiff::FileWriter> writer_;
  std::optional<vcdiff::Decoder> decoder_;
  bool following_ = false;  // the read-back follows the writes
  bool renamed_ = false;
};

// Writes `data`, in memory, through the change `begun` made.
Status write_whole(Result<std::unique_ptr<FileChange>> begun, std::span<const std::uint8_t> data) {
  LB_ASSIGN_OR_RETURN(const std::unique_ptr<FileChange> change, std::move(begun));
  LB_TRY(change->write(data));
  return change->finish();
}

}  // namespace

Result<std::unique_ptr<FileChange>> begin_add(Manifest& manifest, const fs::path& install_path,
                                              const ManifestPath& path, std::uint64_t size) {
  LB_ASSIGN_OR_RETURN(const fs::path resolved,
                      coded(Code::kEA018, [&] { return resolve_manifest_path(path, install_path); }));
  LB_TRY(coded(Code::kEA019, [&] { return create_parent_directories(resolved); }));
  LB_ASSIGN_OR_RETURN(const std::optional<struct stat> existing,
                      coded(Code::kEA020, [&] { return entry_at(resolved); }));
  std::optional<mode_t> kept_mode;
  if (existing) {
    if (S_ISREG(existing->st_mode)) kept_mode = existing->st_mode & kPermissionBits;
    LB_TRY(coded(Code::kEA021, [&] { return remove_entry_any_way(resolved); }));
  }
  return coded(Code::kEA022, [&]() -> Result<std::unique_ptr<FileChange>> {
    return std::unique_ptr<FileChange>(
        std::make_unique<AddChange>(manifest, install_path, resolved, size, kept_mode));
  });
}

Result<std::unique_ptr<FileChange>> begin_patch(Manifest& manifest, const fs::path& install_path,
                                                const ManifestPath& path, DiffKind kind,
                                                std::uint64_t size, const PatchOptions& options) {
  LB_ASSIGN_OR_RETURN(const fs::path resolved,
                      coded(Code::kEA029, [&] { return resolve_manifest_path(path, install_path); }));
  struct stat status {};
  if (::lstat(resolved.c_str(), &status) != 0) {
    return ErrorChain::from_errno(errno).context(context_of(Code::kEA030));
  }
  if (!S_ISREG(status.st_mode)) return coded_message(Code::kEA031);
  LB_TRY(coded(Code::kEA032, [&] { return create_parent_directories(resolved); }));
  return coded(Code::kEA033, [&]() -> Result<std::unique_ptr<FileChange>> {
    // The old file is opened for reading in either case, so an unreadable one fails here.
    UniqueFd old(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC));
    if (old.get() < 0) return os_error("cannot open", resolved, errno);
    struct stat opened {};
    if (::fstat(old.get(), &opened) != 0) return os_error("cannot read metadata of", resolved, errno);
    return std::unique_ptr<FileChange>(std::make_unique<PatchChange>(
        manifest, install_path, resolved, kind, size, std::move(old), opened, options));
  });
}

Status add_path(Manifest& manifest, const fs::path& install_path, const ManifestPath& path,
                std::span<const std::uint8_t> data) {
  return write_whole(begin_add(manifest, install_path, path, data.size()), data);
}

Status patch_path(Manifest& manifest, const fs::path& install_path, const ManifestPath& path,
                  const Diff& diff, const PatchOptions& options) {
  return write_whole(begin_patch(manifest, install_path, path, diff.kind, diff.data.size(), options),
                     diff.data);
}

Status remove_path(Manifest& manifest, const fs::path& install_path, const ManifestPath& path) {
  LB_ASSIGN_OR_RETURN(const fs::path resolved,
                      coded(Code::kEA024, [&] { return resolve_manifest_path(path, install_path); }));
  LB_ASSIGN_OR_RETURN(const bool exists,
                      coded(Code::kEA026, [&] { return exists_following_links(resolved); }));
  if (exists) LB_TRY(coded(Code::kEA027, [&] { return remove_entry_any_way(resolved); }));
  // Only the one level above: the path lies strictly inside the install directory, so its
  // parent is the install directory or a directory inside it.
  const fs::path parent = resolved.parent_path();
  if (!parent.empty()) {
    LB_ASSIGN_OR_RETURN(const bool empty,
                        coded(Code::kEA010, [&] { return directory_is_empty(parent); }));
    if (empty && ::rmdir(parent.c_str()) != 0) {
      return ErrorChain::from_errno(errno).context(context_of(Code::kEA028));
    }
  }
  remove_entry(manifest, path);
  return {};
}

ReadBack::~ReadBack() { stop(); }

void ReadBack::follow(const fs::path& file, std::uint64_t size) {
  if (size < kFollowedBytes) return;
  try {
    reader_.emplace([this, file, size] { followed_ = hash_file_as_written(file, size, progress_); });
  } catch (const std::system_error&) {
    // No second thread: the file is read back once it is written.
  }
}

void ReadBack::wait() { stop(); }

void ReadBack::stop() {
  if (!reader_) return;
  progress_.done();
  reader_->join();
  reader_.reset();
}

Result<ManifestEntry> ReadBack::entry(const fs::path& file) {
  stop();
  // A read-back that failed, or found the file other than written, is done again whole: its
  // error, if it has one, is that one's.
  if (followed_ && *followed_) return **followed_;
  return hash_file(file);
}

}  // namespace lumbrake::client
