// Large blocks of memory faulted in ahead of their first use. Memory touched for the first time
// costs a page fault a page, and on a virtual machine that hands free memory back to its host
// each of those is slow: filling a new 128 MiB buffer took 130-230 ms one fault at a time and
// 50-80 ms when the kernel was asked to fault it in at once (docs/design.md, "Settings that rest on
// measurements").
//
// Thread safety: a plain function (it may start a thread of its own for the time of the call).
#pragma once

#include <cstddef>

namespace lumbrake {

// Blocks smaller than this are left to fault in as they are used: they mostly come from memory
// the allocator has touched before, and the system call would cost more than it saves.
inline constexpr std::size_t kPrefaultMinimum = std::size_t{1} << 20;

// Blocks from this size up are faulted in by two threads at once where the system has a second
// core: the kernel's share of the work (taking and clearing pages, and on a virtual machine the
// host's faults) then runs side by side, which halved the time for a 128 MiB block.
inline constexpr std::size_t kPrefaultSplit = std::size_t{16} << 20;

// Faults in the whole pages inside [data, data + size) for writing. Advice only: where the
// kernel cannot (before Linux 5.14, or short of memory) the pages fault in when touched.
void prefault_for_writing(void* data, std::size_t size);

}  // namespace lumbrake
