#include "server/delta_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <tuple>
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

ErrorChain stopped() { return ErrorChain::message("the encode was stopped"); }

// A reader or a writer that fails once `stop` is set, so that an encode nobody waits for ends at
// its next piece.
class StoppableReader final : public vcdiff::ByteReader {
 public:
  StoppableReader(vcdiff::ByteReader& reader, const std::atomic<bool>& stop)
      : reader_(reader), stop_(stop) {}
  std::uint64_t size() const override { return reader_.size(); }
  Status read_at(std::uint64_t position, std::span<std::uint8_t> out) override {
    if (stop_.load()) return stopped();
    return reader_.read_at(position, out);
  }
  const std::uint8_t* data() const override { return reader_.data(); }

 private:
  vcdiff::ByteReader& reader_;
  const std::atomic<bool>& stop_;
};

class StoppableWriter final : public vcdiff::ByteWriter {
 public:
  StoppableWriter(vcdiff::ByteWriter& writer, const std::atomic<bool>& stop)
      : writer_(writer), stop_(stop) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    if (stop_.load()) return stopped();
    return writer_.write(bytes);
  }

 private:
  vcdiff::ByteWriter& writer_;
  const std::atomic<bool>& stop_;
};

// A delta's name: "<old digest>-<new digest>.vcdiff" (80 hexadecimal digits, a dash and the
// extension); temporary files and anything else in the directory are not deltas.
bool is_delta_name(const std::string& name) {
  constexpr std::size_t kDigits = 40;
  if (name.size() != 2 * kDigits + 1 + 7 || name.substr(2 * kDigits + 1) != ".vcdiff") return false;
  for (std::size_t i = 0; i < 2 * kDigits + 1; ++i) {
    const char c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i == kDigits ? c != '-' : !hex) return false;
  }
  return true;
}

// A delta in the directory, for making room.
struct DirectoryEntry {
  std::filesystem::path file;
  std::uint64_t size = 0;
  struct timespec used {};  // its modification time: when it was last used
};

std::vector<DirectoryEntry> deltas_in(const std::filesystem::path& directory) {
  std::vector<DirectoryEntry> found;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(directory, error)) {
    if (!is_delta_name(item.path().filename().string())) continue;
    struct stat status {};
    if (::stat(item.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    found.push_back({item.path(), static_cast<std::uint64_t>(status.st_size), status.st_mtim});
  }
  return found;
}

// How often a delta's use is recorded at most.
constexpr std::chrono::seconds kUseRecorded{60};

}  // namespace

EncodeBudget::EncodeBudget(std::size_t encodes, std::uint64_t memory)
    : max_encodes_(std::max<std::size_t>(encodes, 1)), max_memory_(memory) {}

EncodeBudget::Grant::~Grant() {
  if (budget_ == nullptr) return;
  {
    const MutexLock lock(budget_->mutex_);
    --budget_->running_;
    budget_->memory_in_use_ -= memory_;
  }
  budget_->changed_.notify_all();
}

EncodeBudget::Grant EncodeBudget::admit(std::uint64_t memory) {
  return std::move(*admit(memory, DeltaInputs::kNeverStop));
}

std::optional<EncodeBudget::Grant> EncodeBudget::admit(std::uint64_t memory,
                                                       const std::atomic<bool>& stop,
                                                       std::uint64_t share) {
  const std::uint64_t within = std::min(share, max_memory_);
  bool admitted = false;
  {
    MutexLock lock(mutex_);
    const auto place = queue_.insert(queue_.end(), memory);
    const auto may_start = [&]() LB_REQUIRES(mutex_) {
      return place == queue_.begin() && running_ < max_encodes_ &&
             (running_ == 0 || memory <= within - std::min(memory_in_use_, within));
    };
    while (!stop.load() && !may_start()) lock.wait(changed_);
    queue_.erase(place);
    if (!stop.load()) {
      admitted = true;
      ++running_;
      memory_in_use_ += memory;
    }
  }
  // The next in turn may fit beside this one, or go first now that this one has left.
  changed_.notify_all();
  if (!admitted) return std::nullopt;
  return Grant(*this, memory);
}

void EncodeBudget::wake() {
  { const MutexLock lock(mutex_); }
  changed_.notify_all();
}

std::size_t EncodeBudget::waiting() const {
  const MutexLock lock(mutex_);
  return queue_.size();
}

std::size_t EncodeBudget::running() const {
  const MutexLock lock(mutex_);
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

const std::atomic<bool> DeltaInputs::kNeverStop{false};

Result<std::filesystem::path> DeltaInputs::encode_beside(const std::filesystem::path& path,
                                                         const vcdiff::EncodeOptions& options,
                                                         const std::atomic<bool>& stop) {
  return write_temporary_beside(path, 0644, [&](const TemporaryFile& temporary) -> Status {
    vcdiff::FileWriter file(temporary.fd.get(), temporary.path);
    StoppableReader source(old_->reader(), stop);
    StoppableReader target(new_->reader(), stop);
    StoppableWriter out(file, stop);
    LB_TRY(vcdiff::encode(source, target, out, options));
    LB_TRY(old_->check_unchanged());
    return new_->check_unchanged();
  });
}

// An encode and those who wait for it. `request`, `stored` and `stop` are fixed or atomic; the
// rest is guarded by the cache's mutex_ (which the analysis cannot name from here).
struct DeltaCache::Job {
  Job(const DeltaRequest& asked, std::filesystem::path name)
      : request(asked), stored(std::move(name)) {}
  const DeltaRequest request;
  const std::filesystem::path stored;
  std::atomic<bool> stop{false};
  std::uint64_t share = UINT64_MAX;  // of the memory budget it fits within
  std::size_t holders = 0;           // Pending handles
  std::optional<Result<StoredDelta>> result;
  std::vector<std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, bool)>>>
      waiting;
  std::condition_variable done;  // for delta()
};

DeltaCache::DeltaCache(std::filesystem::path directory, vcdiff::EncodeOptions options,
                       std::size_t max_encodes, std::uint64_t memory, std::uint64_t limit)
    : directory_(std::move(directory)),
      options_(options),
      budget_(max_encodes, memory),
      requested_share_(memory / 2),
      limit_(limit),
      encoders_(std::max<std::size_t>(max_encodes, 1)) {}

DeltaCache::~DeltaCache() {
  {
    const MutexLock lock(mutex_);
    for (auto& [name, job] : jobs_) job->stop = true;
  }
  budget_.wake();
  encoders_.join();
}

std::filesystem::path DeltaCache::stored_name(const Digest& old_digest,
                                              const Digest& new_digest) const {
  return directory_ / fmt::format("{}-{}.vcdiff", old_digest.to_hex(), new_digest.to_hex());
}

std::optional<StoredDelta> DeltaCache::stored(const Digest& old_digest, const Digest& new_digest) {
  const std::filesystem::path file = stored_name(old_digest, new_digest);
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (std::chrono::seconds(status.st_mtim.tv_sec) + kUseRecorded < now) {
    // UTIME_NOW for both times; a failure only leaves the delta looking older.
    (void)::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
  }
  return StoredDelta{file, static_cast<std::uint64_t>(status.st_size)};
}

Result<StoredDelta> DeltaCache::delta(const std::filesystem::path& old_file,
                                      const Digest& old_digest,
                                      const std::filesystem::path& new_file,
                                      const Digest& new_digest) {
  if (auto found = stored(old_digest, new_digest)) return *found;
  const Pending pending = start({old_file, old_digest, new_file, new_digest}, UINT64_MAX);
  MutexLock lock(mutex_);
  while (!pending.job_->result) lock.wait(pending.job_->done);
  return *pending.job_->result;
}

DeltaCache::Pending DeltaCache::request(const DeltaRequest& request) {
  return start(request, requested_share_);
}

DeltaCache::Pending DeltaCache::start(const DeltaRequest& request, std::uint64_t share) {
  std::filesystem::path name = stored_name(request.old_digest, request.new_digest);
  std::shared_ptr<Job> job;
  {
    const MutexLock lock(mutex_);
    if (const auto running = jobs_.find(name); running != jobs_.end()) {
      ++running->second->holders;
      return Pending(*this, running->second, false);
    }
    job = std::make_shared<Job>(request, name);
    job->share = share;
    job->holders = 1;
    jobs_.emplace(std::move(name), job);
  }
  asio::post(encoders_, [this, job] { run(job); });
  return Pending(*this, job, true);
}

void DeltaCache::run(const std::shared_ptr<Job>& job) {
  Result<StoredDelta> result = job->stop.load() ? stopped() : encode(*job);
  if (!result) {
    result = std::move(result).error().context(fmt::format("encoding the delta from {} to {}",
                                                           job->request.old_file.string(),
                                                           job->request.new_file.string()));
  }
  finish(job, std::move(result));
}

Result<StoredDelta> DeltaCache::encode(Job& job) {
  LB_ASSIGN_OR_RETURN(DeltaInputs inputs,
                      DeltaInputs::open(job.request.old_file, job.request.new_file));
  const std::optional<EncodeBudget::Grant> grant = budget_.admit(
      vcdiff::encode_memory(inputs.old_size(), inputs.new_size(), options_), job.stop, job.share);
  if (!grant) return stopped();
  // Another server sharing the directory may have stored it meanwhile.
  if (auto found = stored_at(job.stored)) return *found;
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  if (error) {
    return ErrorChain::from_system(error).context(
        fmt::format("cannot create {}", directory_.string()));
  }
  const auto start = std::chrono::steady_clock::now();
  LB_ASSIGN_OR_RETURN(const std::filesystem::path temporary,
                      inputs.encode_beside(job.stored, options_, job.stop));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // When another server sharing the directory stored it first, that one is served, so that the
  // size a plan records stays the size of the file it sends.
  LB_ASSIGN_OR_RETURN(const bool created, link_once(temporary, job.stored));
  auto found = stored_at(job.stored);
  if (!found) {
    return ErrorChain::message(
        fmt::format("{} was removed as soon as it was stored", job.stored.string()));
  }
  found->encode_seconds = took.count();
  if (created) account(found->size);
  return *found;
}

void DeltaCache::finish(const std::shared_ptr<Job>& job, Result<StoredDelta> result) {
  const MutexLock lock(mutex_);
  job->result.emplace(std::move(result));
  if (const auto listed = jobs_.find(job->stored); listed != jobs_.end() && listed->second == job) {
    jobs_.erase(listed);
  }
  for (const auto& waiter : job->waiting) waiter->try_send(asio::error_code(), true);
  job->done.notify_all();
}

void DeltaCache::let_go(const std::shared_ptr<Job>& job) {
  {
    const MutexLock lock(mutex_);
    if (--job->holders > 0 || job->result) return;
    job->stop = true;
    // Whoever asks for the pair from now on starts an encode of their own.
    if (const auto listed = jobs_.find(job->stored);
        listed != jobs_.end() && listed->second == job) {
      jobs_.erase(listed);
    }
  }
  budget_.wake();
}

DeltaCache::Pending::Pending(Pending&& other) noexcept
    : cache_(other.cache_),
      job_(std::move(other.job_)),
      started_(other.started_),
      done_(std::move(other.done_)) {
  other.cache_ = nullptr;
}

Result<StoredDelta> DeltaCache::Pending::outcome() const {
  Result<StoredDelta> result = *job_->result;
  if (result && !started_) result->encode_seconds.reset();
  return result;
}

DeltaCache::Pending::~Pending() {
  if (cache_ == nullptr) return;
  if (done_) {
    const MutexLock lock(cache_->mutex_);
    std::erase(job_->waiting, done_);
  }
  cache_->let_go(job_);
}

asio::awaitable<Result<StoredDelta>> DeltaCache::Pending::wait() {
  {
    const MutexLock lock(cache_->mutex_);
    if (job_->result) co_return outcome();
    if (!done_) {
      done_ =
          std::make_shared<asio::experimental::concurrent_channel<void(asio::error_code, bool)>>(
              co_await asio::this_coro::executor, 1);
      job_->waiting.push_back(done_);
    }
  }
  auto told = done_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  co_await std::move(told);
  const MutexLock lock(cache_->mutex_);
  if (job_->result) co_return outcome();
  co_return ErrorChain::message("the wait for the delta was cancelled");
}

void DeltaCache::keep(std::span<const std::filesystem::path> files) {
  const MutexLock lock(mutex_);
  kept_ = std::set<std::filesystem::path>(files.begin(), files.end());
}

std::size_t DeltaCache::encodes() const {
  const MutexLock lock(mutex_);
  return jobs_.size();
}

std::uint64_t DeltaCache::counted_bytes() const {
  const MutexLock lock(mutex_);
  return bytes_.value_or(0);
}

void DeltaCache::account(std::uint64_t added) {
  bool over = false;
  {
    const MutexLock lock(mutex_);
    // Counted whole the first time; what is added is counted as it comes, and another sweep
    // counts again whatever other servers sharing the directory have done.
    if (bytes_) {
      *bytes_ += added;
      over = *bytes_ > limit_;
    } else {
      over = true;
    }
  }
  if (over) make_room();
}

void DeltaCache::make_room() {
  const MutexLock sweeping(making_room_);
  std::vector<DirectoryEntry> entries = deltas_in(directory_);
  std::uint64_t total = 0;
  for (const DirectoryEntry& entry : entries) total += entry.size;
  std::set<std::filesystem::path> kept;
  {
    const MutexLock lock(mutex_);
    kept = kept_;
  }
  if (total > limit_) {
    std::sort(entries.begin(), entries.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
      return std::tie(a.used.tv_sec, a.used.tv_nsec) < std::tie(b.used.tv_sec, b.used.tv_nsec);
    });
    const std::uint64_t low = limit_ / 10 * 9;
    for (const DirectoryEntry& entry : entries) {
      if (total <= low) break;
      if (kept.contains(entry.file)) continue;
      if (::unlink(entry.file.c_str()) == 0 || errno == ENOENT) total -= entry.size;
    }
  }
  const MutexLock lock(mutex_);
  bytes_ = total;
}

}  // namespace lumbrake::server
