// bench_vcdiff: our VCDIFF coder on files, for bench/vcdiff to time beside xdelta3.
//
//   bench_vcdiff encode OLD NEW DELTA [lzma|zlib|none]   writes the delta of NEW against OLD
//   bench_vcdiff decode OLD DELTA NEW                    writes the target that DELTA rebuilds
//
// Each prints one line to standard error with the time of the coding alone, without the file
// reads and writes: "encode-seconds 1.234" or "decode-seconds 0.123".
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vcdiff/decoder.h"
#include "vcdiff/encoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An input file mapped into memory, as bench_blake3 reads its input.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    size_ = static_cast<std::size_t>(st.st_size);
    ok_ = true;
    if (size_ > 0) {
      void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      ok_ = map != MAP_FAILED;
      if (ok_) data_ = static_cast<const std::uint8_t*>(map);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool ok() const { return ok_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

bool write_file(const char* path, const Bytes& bytes) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && done == bytes.size();
}

std::optional<lumbrake::vcdiff::Secondary> parse_secondary(std::string_view name) {
  if (name == "lzma") return lumbrake::vcdiff::Secondary::Lzma;
  if (name == "zlib") return lumbrake::vcdiff::Secondary::Zlib;
  if (name == "none") return lumbrake::vcdiff::Secondary::None;
  return std::nullopt;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_vcdiff encode OLD NEW DELTA [lzma|zlib|none]\n"
               "       bench_vcdiff decode OLD DELTA NEW\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) return usage();
  const std::string_view command = argv[1];
  const bool encoding = command == "encode";
  if (!encoding && (command != "decode" || argc != 5)) return usage();
  const auto secondary = parse_secondary(argc == 6 ? argv[5] : "lzma");
  if (!secondary) return usage();

  const MappedFile first(argv[2]);
  const MappedFile second(argv[3]);
  if (!first.ok() || !second.ok()) {
    std::fprintf(stderr, "bench_vcdiff: cannot read %s or %s\n", argv[2], argv[3]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto result =
      encoding ? lumbrake::vcdiff::encode(first.bytes(), second.bytes(), {.secondary = *secondary})
               : lumbrake::vcdiff::decode(first.bytes(), second.bytes());
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!result) {
    std::fprintf(stderr, "bench_vcdiff: %s\n", result.error().to_string().c_str());
    return 1;
  }
  if (!write_file(argv[4], *result)) {
    std::fprintf(stderr, "bench_vcdiff: cannot write %s\n", argv[4]);
    return 1;
  }
  std::fprintf(stderr, "%s-seconds %.3f\n", encoding ? "encode" : "decode", elapsed.count());
  return 0;
}
