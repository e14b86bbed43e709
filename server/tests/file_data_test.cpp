// What the page cache holds is read at once on the caller's executor; what it does not is read
// on the blocking executor, and the caller resumes once that has run.
#include "server/file_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.h"
#include "test_support/page_cache.h"
#include "test_support/temp_dir.h"

namespace lumbrake::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

constexpr std::size_t kPiece = 1 << 20;

class FileDataTest : public ::testing::Test {
 protected:
  FileDataTest() {
    for (std::size_t i = 0; i < content_.size(); ++i) {
      content_[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    test_support::write_file(file_, content_);
  }

  // Starts reading the piece at `offset` on io_, with blocking_ as the blocking executor.
  void start_read(std::uint64_t offset) {
    asio::co_spawn(
        io_,
        [this, offset]() -> asio::awaitable<void> {
          FileData data(file_, content_.size(), nullptr, blocking_.get_executor(), buffer_);
          auto opening = data.open();
          const Status opened = co_await std::move(opening);
          if (!opened) {
            read_ = opened.error().to_string();
            co_return;
          }
          auto reading = data.read_at(offset, kPiece);
          auto piece = co_await std::move(reading);
          read_ = piece ? std::string(piece->begin(), piece->end()) : piece.error().to_string();
        },
        asio::detached);
  }

  std::string expected(std::uint64_t offset) const { return content_.substr(offset, kPiece); }

  TempDir dir_;
  const fs::path file_ = dir_.path() / "data.bin";
  std::string content_ = std::string(3 * kPiece + 1234, '\0');
  asio::io_context io_;        // the connection's
  asio::io_context blocking_;  // run only where a test says
  std::vector<std::uint8_t> buffer_;
  std::optional<std::string> read_;
};

TEST_F(FileDataTest, WhatThePageCacheHoldsIsReadOnTheCallersExecutor) {
  start_read(kPiece);
  io_.run_for(5s);
  ASSERT_TRUE(read_.has_value()) << "the read waited for the blocking executor";
  EXPECT_EQ(*read_, expected(kPiece));
  EXPECT_EQ(blocking_.poll(), 0u);
}

TEST_F(FileDataTest, WhatTheDiskHoldsIsReadOnTheBlockingExecutor) {
  ASSERT_EQ(test_support::evict_from_page_cache(file_), 0u);
  start_read(2 * kPiece);
  io_.poll();
  EXPECT_FALSE(read_.has_value()) << "read on the caller's executor";
  EXPECT_GT(blocking_.run_for(5s), 0u);
  io_.run_for(5s);
  ASSERT_TRUE(read_.has_value());
  EXPECT_EQ(*read_, expected(2 * kPiece));
}

TEST_F(FileDataTest, TheLastPieceIsWhatIsLeftAndAChangedSizeIsAnError) {
  start_read(3 * kPiece);
  io_.run_for(5s);
  ASSERT_TRUE(read_.has_value());
  EXPECT_EQ(*read_, content_.substr(3 * kPiece));

  read_.reset();
  test_support::write_file(file_, content_.substr(0, kPiece));
  start_read(0);
  io_.restart();
  io_.run_for(5s);
  ASSERT_TRUE(read_.has_value());
  EXPECT_NE(read_->find("changed size"), std::string::npos) << *read_;
}

}  // namespace
}  // namespace lumbrake::server
