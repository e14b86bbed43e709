#include "common/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <thread>

namespace lumbrake {
namespace {

// [begin, end): whole pages, not empty.
void populate(std::uintptr_t begin, std::uintptr_t end) {
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace

void prefault_for_writing(void* data, std::size_t size) {
  if (data == nullptr || size < kPrefaultMinimum) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + size) / page * page;
  if (end <= begin) return;
  if (end - begin >= kPrefaultSplit && std::thread::hardware_concurrency() >= 2) {
    const std::uintptr_t middle = begin + (end - begin) / 2 / page * page;
    try {
      std::thread helper(populate, middle, end);
      populate(begin, middle);
      helper.join();
      return;
    } catch (const std::system_error&) {
      // No thread to be had: this one does it all.
    }
  }
  populate(begin, end);
}

}  // namespace lumbrake
