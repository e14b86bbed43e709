// Large blocks of memory (kPrefaultMinimum bytes or more) kept from one use to the next. A
// patch run fills a few large buffers per file (the old content, the new one, a frame) and
// frees them again; memory given back to the system and touched again costs a page fault a
// page, which on a virtual machine that hands free memory back to its host was the largest
// part of patching a large file (docs/design.md, "Settings that rest on measurements"). While a
// `KeepLargeBlocks` lives, the blocks given back are kept (at most kMaxKeptBlocks, the largest)
// and the next large request takes one of them: a block large enough, cut to the request, or
// else the largest, grown in place of its touched pages (realloc remaps a large block without
// copying it). With no `KeepLargeBlocks` alive the blocks are plain malloc/realloc/free.
//
// Memory: a block in use is as large as its request (one that takes a kept block cuts what is
// beyond `at_most`), and at most two freed blocks stay, each no larger than a block that was in
// use: what a patch run holds is at most two blocks more than it needs at once, and the
// operations take the kept ones before they allocate.
//
// Thread safety: every function may be called from any thread; blocks are kept process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/prefault.h"

namespace lumbrake {

// How many freed blocks are kept: a patch holds the old content and the new one at once.
inline constexpr std::size_t kMaxKeptBlocks = 2;

struct LargeBlock {
  void* data = nullptr;
  std::size_t capacity = 0;  // usable bytes, at least what was asked for
};

// A block of at least `size` bytes holding the first `used` bytes of `data` (a block from
// here or from malloc, or null with `used` 0), which it replaces: `data` itself grown, or a
// kept block that is large enough (cut to max(size, at_most) bytes), or the largest of `data`
// and the kept blocks, grown. Memory new to the block is faulted in (prefault.h). Null when
// memory is short; `data` is then left as it was.
LargeBlock resize_block(void* data, std::size_t used, std::size_t size, std::size_t at_most);

// Takes back a block from resize_block or malloc (null is ignored): kept while a
// KeepLargeBlocks lives and it is large, else freed.
void give_block(void* data);

// How many freed blocks are kept now.
std::size_t kept_block_count();

// While one of these lives, freed large blocks are kept; when the last one ends they are freed.
class KeepLargeBlocks {
 public:
  KeepLargeBlocks();
  ~KeepLargeBlocks();
  KeepLargeBlocks(const KeepLargeBlocks&) = delete;
  KeepLargeBlocks& operator=(const KeepLargeBlocks&) = delete;
};

// An allocator whose blocks come from resize_block and go back through give_block. Elements
// constructed without a value are left uninitialised (a buffer about to be read into is not
// zeroed first).
template <typename T>
struct KeptAllocator {
  using value_type = T;
  KeptAllocator() = default;
  template <typename U>
  explicit KeptAllocator(const KeptAllocator<U>& /*other*/) {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* data = resize_block(nullptr, 0, n * sizeof(T), n * sizeof(T)).data;
    if (data == nullptr) throw std::bad_alloc();
    return static_cast<T*>(data);
  }
  void deallocate(T* data, std::size_t /*n*/) { give_block(data); }

  template <typename U>
  void construct(U* at) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const KeptAllocator<U>& /*other*/) const {
    return true;
  }
};

// Bytes whose storage is a kept block when large.
using KeptBytes = std::vector<std::uint8_t, KeptAllocator<std::uint8_t>>;

// Makes room in `bytes` for `size` elements about to be written, faulted in: by the allocator
// for KeptBytes, else with prefault_for_writing.
template <typename Bytes>
void reserve_for_writing(Bytes& bytes, std::size_t size) {
  bytes.reserve(size);
  using Allocator = typename Bytes::allocator_type;
  if constexpr (!std::is_same_v<Allocator, KeptAllocator<typename Bytes::value_type>>) {
    prefault_for_writing(bytes.data(), size * sizeof(typename Bytes::value_type));
  }
}

}  // namespace lumbrake
