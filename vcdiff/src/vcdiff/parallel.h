// start_beside: runs a task on a thread of its own, or at once on the calling thread when the
// system gives no thread; the coders use it to put a second core to work on a large window.
//
// Thread safety: the task must touch nothing that the caller uses until the thread is joined.
#pragma once

#include <functional>
#include <system_error>
#include <thread>

namespace lumbrake::vcdiff {

// The thread running `task`, to be joined; a thread that is not joinable when `task` has
// already run here.
inline std::thread start_beside(const std::function<void()>& task) {
  try {
    return std::thread(task);
  } catch (const std::system_error&) {
    task();
    return {};
  }
}

// Joins `thread` if it runs.
inline void finish(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

}  // namespace lumbrake::vcdiff
