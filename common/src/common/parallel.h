// Spreading independent pieces of work over the cores.
//
// Thread safety: `work` runs on several threads at once, each call with a different index;
// whatever it shares must be safe for that.
#pragma once

#include <cstddef>
#include <functional>

namespace lumbrake {

// The number of threads that keeps every core busy (at least 1).
std::size_t core_count();

// Calls work(i) once for each i below `count`, handing indices out in ascending order to up to
// `threads` threads, the calling thread among them; returns when every call has returned. When
// work(i) returns false, no index above i is handed out afterwards (lower ones still are, so
// every index below the first stop has run). If no further thread can be started, the calling
// thread does the rest.
void for_each_index(std::size_t count, std::size_t threads,
                    const std::function<bool(std::size_t)>& work);

}  // namespace lumbrake
