#include "server/delta_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/binary_file.h"
#include "common/unique_fd.h"
#include "vcdiff/io.h"

namespace lumbrake::server {

namespace {

// The delta stored at `file`, if there is one.
std::optional<StoredDelta> stored_at(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) return std::nullopt;
  return StoredDelta{file, size};
}

}  // namespace

EncodeBudget::EncodeBudget(std::size_t encodes, std::uint64_t memory)
    : max_encodes_(std::max<std::size_t>(encodes, 1)), max_memory_(memory) {}

EncodeBudget::Grant::~Grant() {
  if (budget_ == nullptr) return;
  {
    const std::lock_guard lock(budget_->mutex_);
    --budget_->running_;
    budget_->memory_in_use_ -= memory_;
  }
  budget_->changed_.notify_all();
}

EncodeBudget::Grant EncodeBudget::admit(std::uint64_t memory) {
  {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] {
      return ticket == serving_ && running_ < max_encodes_ &&
             (running_ == 0 || memory <= max_memory_ - std::min(memory_in_use_, max_memory_));
    });
    ++serving_;
    ++running_;
    memory_in_use_ += memory;
  }
  // The next in turn may fit beside this one.
  changed_.notify_all();
  return Grant(*this, memory);
}

std::size_t EncodeBudget::waiting() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

std::size_t EncodeBudget::running() const {
  const std::lock_guard lock(mutex_);
  return running_;
}

// A file opened to be encoded from, with the size and modification time it had then.
class DeltaInputs::File {
 public:
  static Result<std::unique_ptr<File>> open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return os_error("cannot open", path, errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return os_error("cannot stat", path, errno);
    // A pipe or a device has no size to read by position.
    if (!S_ISREG(status.st_mode)) {
      return ErrorChain::message(fmt::format("{} is not a regular file", path.string()));
    }
    return std::make_unique<File>(std::move(fd), status, path);
  }

  File(UniqueFd fd, const struct stat& opened, const std::filesystem::path& path)
      : fd_(std::move(fd)),
        opened_(opened),
        path_(path),
        reader_(fd_.get(), static_cast<std::uint64_t>(opened.st_size), path) {}

  const std::filesystem::path& path() const { return path_; }
  vcdiff::ByteReader& reader() { return reader_; }

  // An error when the file's size or modification time is no longer what it was when opened:
  // what was read of it may not be one content.
  Status check_unchanged() const {
    struct stat now {};
    if (::fstat(fd_.get(), &now) != 0) return os_error("cannot stat", path_, errno);
    if (now.st_size != opened_.st_size || now.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec) {
      return ErrorChain::message(fmt::format("{} changed while it was read", path_.string()));
    }
    return {};
  }

 private:
  UniqueFd fd_;
  struct stat opened_;
  std::filesystem::path path_;
  vcdiff::FileReader reader_;
};

Result<DeltaInputs> DeltaInputs::open(const std::filesystem::path& old_file,
                                      const std::filesystem::path& new_file) {
  LB_ASSIGN_OR_RETURN(auto source, File::open(old_file));
  LB_ASSIGN_OR_RETURN(auto target, File::open(new_file));
  return DeltaInputs(std::move(source), std::move(target));
}

DeltaInputs::DeltaInputs(std::unique_ptr<File> old_file, std::unique_ptr<File> new_file)
    : old_(std::move(old_file)), new_(std::move(new_file)) {}
DeltaInputs::DeltaInputs(DeltaInputs&&) noexcept = default;
DeltaInputs::~DeltaInputs() = default;

std::uint64_t DeltaInputs::old_size() const { return old_->reader().size(); }
std::uint64_t DeltaInputs::new_size() const { return new_->reader().size(); }

Result<std::filesystem::path> DeltaInputs::encode_beside(const std::filesystem::path& path,
                                                         const vcdiff::EncodeOptions& options) {
  return write_temporary_beside(path, 0644, [&](const TemporaryFile& temporary) -> Status {
    vcdiff::FileWriter out(temporary.fd.get(), temporary.path);
    LB_TRY(vcdiff::encode(old_->reader(), new_->reader(), out, options));
    LB_TRY(old_->check_unchanged());
    return new_->check_unchanged();
  });
}

DeltaCache::DeltaCache(std::filesystem::path directory, vcdiff::EncodeOptions options,
                       std::size_t max_encodes, std::uint64_t memory)
    : directory_(std::move(directory)), options_(options), budget_(max_encodes, memory) {}

Result<StoredDelta> DeltaCache::delta(const std::filesystem::path& old_file,
                                      const Digest& old_digest,
                                      const std::filesystem::path& new_file,
                                      const Digest& new_digest) {
  const std::filesystem::path stored =
      directory_ / fmt::format("{}-{}.vcdiff", old_digest.to_hex(), new_digest.to_hex());
  if (auto found = stored_at(stored)) return *found;

  return encode(old_file, new_file, stored)
      .context(
          fmt::format("encoding the delta from {} to {}", old_file.string(), new_file.string()));
}

Result<StoredDelta> DeltaCache::encode(const std::filesystem::path& old_file,
                                       const std::filesystem::path& new_file,
                                       const std::filesystem::path& stored) {
  LB_ASSIGN_OR_RETURN(DeltaInputs inputs, DeltaInputs::open(old_file, new_file));
  const EncodeBudget::Grant grant =
      budget_.admit(vcdiff::encode_memory(inputs.old_size(), inputs.new_size(), options_));
  // Another thread may have stored it while this one waited.
  if (auto found = stored_at(stored)) return *found;
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  if (error) {
    return ErrorChain::from_system(error).context(
        fmt::format("cannot create {}", directory_.string()));
  }
  const auto start = std::chrono::steady_clock::now();
  LB_ASSIGN_OR_RETURN(const std::filesystem::path temporary,
                      inputs.encode_beside(stored, options_));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // When another server sharing the directory stored it first, that one is served, so that the
  // size a plan records stays the size of the file it sends.
  LB_TRY(link_once(temporary, stored));
  if (auto found = stored_at(stored)) {
    found->encode_seconds = took.count();
    return *found;
  }
  return ErrorChain::message(
      fmt::format("{} was removed as soon as it was stored", stored.string()));
}

}  // namespace lumbrake::server
