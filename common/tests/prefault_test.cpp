// Prefaulting: the whole pages inside a block become resident, the pages it only shares with its
// neighbours are left alone, and small blocks are not touched at all.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/prefault.h"

namespace lumbrake {
namespace {

class Prefault : public ::testing::Test {
 protected:
  static constexpr std::size_t kPages = 12 * 1024;  // 48 MiB with 4 KiB pages

  void SetUp() override {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapped =
        ::mmap(nullptr, kPages * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    block_ = static_cast<std::uint8_t*>(mapped);
    // A kernel without MADV_POPULATE_WRITE leaves prefaulting to the first touch.
    if (::madvise(block_, page_, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
      GTEST_SKIP() << "this kernel cannot populate memory ahead of use";
    }
    ASSERT_EQ(::madvise(block_, kPages * page_, MADV_DONTNEED), 0);
  }
  void TearDown() override {
    if (block_ != nullptr) ::munmap(block_, kPages * page_);
  }

  // Which pages of the mapping are resident.
  std::vector<bool> resident() const {
    std::vector<unsigned char> flags(kPages);
    EXPECT_EQ(::mincore(block_, kPages * page_, flags.data()), 0);
    std::vector<bool> pages;
    for (const unsigned char flag : flags) pages.push_back((flag & 1) != 0);
    return pages;
  }

  std::size_t page_ = 0;
  std::uint8_t* block_ = nullptr;
};

TEST_F(Prefault, MakesTheWholePagesInsideTheBlockResidentAndNoOthers) {
  // From the middle of page 1 to the middle of page `last`: pages 2..last-1 lie wholly inside.
  // The larger block is faulted in by two threads, each with its half.
  for (const std::size_t last : {std::size_t{1000}, std::size_t{10000}}) {
    ASSERT_EQ(::madvise(block_, kPages * page_, MADV_DONTNEED), 0);
    prefault_for_writing(block_ + page_ + page_ / 2, (last - 1) * page_);
    const std::vector<bool> pages = resident();
    for (std::size_t i = 0; i < kPages; ++i) {
      ASSERT_EQ(pages[i], i >= 2 && i < last) << "page " << i << " of the block to page " << last;
    }
  }
}

TEST_F(Prefault, LeavesBlocksBelowTheMinimumAlone) {
  prefault_for_writing(block_, kPrefaultMinimum - 1);
  for (const bool page : resident()) EXPECT_FALSE(page);
}

}  // namespace
}  // namespace lumbrake
