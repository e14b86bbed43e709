// Large blocks of memory faulted in ahead of their first use. Memory touched for the first time
// costs a page fault a page, and on a virtual machine that hands free memory back to its host
// each of those is slow: filling a new 128 MiB buffer took 130-230 ms one fault at a time and
// 50-80 ms when the kernel was asked to fault it in at once (README, "Settings that rest on
// measurements").
//
// Thread safety: a plain function.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace lumbrake {

// Blocks smaller than this are left to fault in as they are used: they mostly come from memory
// the allocator has touched before, and the system call would cost more than it saves.
inline constexpr std::size_t kPrefaultMinimum = std::size_t{1} << 20;

// Faults in the whole pages inside [data, data + size) for writing. Advice only: where the
// kernel cannot (before Linux 5.14, or short of memory) the pages fault in when touched.
inline void prefault_for_writing(void* data, std::size_t size) {
  if (data == nullptr || size < kPrefaultMinimum) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + size) / page * page;
  if (end > begin) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  }
}

}  // namespace lumbrake
