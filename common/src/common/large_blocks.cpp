#include "common/large_blocks.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/prefault.h"

namespace lumbrake {
namespace {

std::size_t capacity_of(void* data) { return data == nullptr ? 0 : ::malloc_usable_size(data); }

class Kept {
 public:
  void keep() {
    const std::lock_guard lock(mutex_);
    ++keepers_;
  }

  void stop_keeping() {
    std::vector<void*> freed;
    {
      const std::lock_guard lock(mutex_);
      if (--keepers_ == 0) freed.swap(blocks_);
    }
    for (void* block : freed) std::free(block);
  }

  // Keeps `data` if it is large and someone keeps blocks, freeing the smallest block beyond
  // kMaxKeptBlocks; else frees it.
  void give(void* data) {
    if (data == nullptr) return;
    void* freed = data;
    if (capacity_of(data) >= kPrefaultMinimum) {
      const std::lock_guard lock(mutex_);
      if (keepers_ > 0) {
        blocks_.push_back(data);
        freed = nullptr;
        if (blocks_.size() > kMaxKeptBlocks) {
          const auto smallest = std::min_element(blocks_.begin(), blocks_.end(), by_capacity);
          freed = *smallest;
          blocks_.erase(smallest);
        }
      }
    }
    std::free(freed);
  }

  // The kept block that suits a request of `size` bytes best, taken out: the smallest that is
  // large enough, else the largest one if it is larger than `than`; null if neither.
  void* take(std::size_t size, std::size_t than) {
    const std::lock_guard lock(mutex_);
    auto fits = blocks_.end();
    auto largest = blocks_.end();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      const std::size_t capacity = capacity_of(*it);
      if (capacity >= size && (fits == blocks_.end() || capacity < capacity_of(*fits))) fits = it;
      if (largest == blocks_.end() || capacity > capacity_of(*largest)) largest = it;
    }
    auto best = fits;
    if (best == blocks_.end() && largest != blocks_.end() && capacity_of(*largest) > than) {
      best = largest;
    }
    if (best == blocks_.end()) return nullptr;
    void* data = *best;
    blocks_.erase(best);
    return data;
  }

  std::size_t count() {
    const std::lock_guard lock(mutex_);
    return blocks_.size();
  }

 private:
  static bool by_capacity(void* a, void* b) { return capacity_of(a) < capacity_of(b); }

  std::mutex mutex_;
  int keepers_ = 0;
  std::vector<void*> blocks_;
};

// Never destroyed: blocks may be given back from threads that outlive static destruction.
Kept& kept() {
  static Kept& instance = *new Kept;
  return instance;
}

}  // namespace

LargeBlock resize_block(void* data, std::size_t used, std::size_t size, std::size_t at_most) {
  std::size_t capacity = capacity_of(data);
  if (size >= kPrefaultMinimum && capacity < size) {
    if (void* other = kept().take(size, capacity); other != nullptr) {
      if (used > 0) std::memcpy(other, data, std::min(used, capacity_of(other)));
      kept().give(data);
      data = other;
      capacity = capacity_of(data);
      // A kept block larger than the use needs is cut to it: what lies beyond is given back.
      const std::size_t wanted = std::max(size, at_most);
      if (capacity > wanted) {
        if (void* cut = std::realloc(data, wanted); cut != nullptr) data = cut;
        capacity = capacity_of(data);
      }
    }
  }
  if (capacity >= size) return {data, capacity};
  // realloc moves a large block by remapping its pages: the bytes are not copied, and the
  // pages touched before are not faulted in again.
  void* grown = std::realloc(data, size);
  if (grown == nullptr) return {};
  const std::size_t grown_capacity = capacity_of(grown);
  prefault_for_writing(static_cast<std::uint8_t*>(grown) + capacity, grown_capacity - capacity);
  return {grown, grown_capacity};
}

void give_block(void* data) { kept().give(data); }

std::size_t kept_block_count() { return kept().count(); }

KeepLargeBlocks::KeepLargeBlocks() { kept().keep(); }

KeepLargeBlocks::~KeepLargeBlocks() { kept().stop_keeping(); }

}  // namespace lumbrake
