#include "common/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace lumbrake {

std::size_t core_count() { return std::max(1U, std::thread::hardware_concurrency()); }

void for_each_index(std::size_t count, std::size_t threads,
                    const std::function<bool(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stop{count};  // indices from here on are not handed out

  const auto run = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= stop.load()) return;
      if (!work(i)) {
        std::size_t seen = stop.load();
        while (i < seen && !stop.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };

  const std::size_t helpers = std::min(std::max<std::size_t>(threads, 1), count);
  std::vector<std::thread> running;
  running.reserve(helpers);
  for (std::size_t t = 1; t < helpers; ++t) {
    try {
      running.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  for (std::thread& t : running) t.join();
}

}  // namespace lumbrake
