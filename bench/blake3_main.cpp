// bench_blake3 FILE: prints the BLAKE3 digest of FILE, mapped into memory and hashed in one
// update as b3sum does; bench/blake3 times it beside b3sum.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <span>

#include "crypto/blake3.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_blake3 FILE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
    std::fprintf(stderr, "bench_blake3: cannot open a non-empty file %s\n", argv[1]);
    return 1;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "bench_blake3: cannot map %s\n", argv[1]);
    return 1;
  }
  lumbrake::crypto::Blake3Hasher hasher;
  hasher.update(std::span(static_cast<const std::uint8_t*>(map), size));
  const auto digest = hasher.finalize();
  for (const auto b : digest) std::printf("%02x", b);
  std::printf("\n");
  ::munmap(map, size);
  ::close(fd);
  return 0;
}
