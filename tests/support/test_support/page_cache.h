// evict_from_page_cache: drops a file's pages from the page cache, for tests of what reads
// from the disk instead of the page cache.
//
// Thread safety: any thread; the kernel may bring pages back whenever the file is read.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <vector>

namespace lumbrake::test_support {

// Drops `file` from the page cache; returns how many of its pages are still resident.
inline std::size_t evict_from_page_cache(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << file;
  if (fd < 0) return 0;
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  EXPECT_NE(mapped, MAP_FAILED);
  if (mapped == MAP_FAILED) return 0;
  EXPECT_EQ(::mincore(mapped, size, resident.data()), 0);
  ::munmap(mapped, size);
  return static_cast<std::size_t>(
      std::count_if(resident.begin(), resident.end(), [](unsigned char p) { return p & 1; }));
}

}  // namespace lumbrake::test_support
