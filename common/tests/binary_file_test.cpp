// Whole files written and read back, at sizes around the write chunk and across many chunks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/binary_file.h"
#include "test_support/temp_dir.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::vector<std::uint8_t> content_of_size(std::size_t size, unsigned seed) {
  const std::string text = test_support::pseudo_random_content(size, seed);
  return {text.begin(), text.end()};
}

TEST(BinaryFile, WritesAndReadsBackEverySize) {
  TempDir dir;
  unsigned seed = 1;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65'535}, std::size_t{65'536},
        std::size_t{65'537}, std::size_t{3 * 1024 * 1024 + 7}}) {
    SCOPED_TRACE(size);
    const auto content = content_of_size(size, seed++);
    const fs::path written = dir / ("written-" + std::to_string(size));
    ASSERT_TRUE(write_binary_file(written, content, 0644));
    EXPECT_EQ(read_binary_file(written).value(), content);

    // replace_file puts the same bytes over an older, longer file and leaves nothing beside it.
    const fs::path replaced = dir / ("replaced-" + std::to_string(size));
    ASSERT_TRUE(write_binary_file(replaced, content_of_size(size + 100'000, seed++), 0644));
    ASSERT_TRUE(replace_file(replaced, content));
    EXPECT_EQ(read_binary_file(replaced).value(), content);
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 12u);
}

// Files whose size fstat does not give: what /proc shows is read whole all the same, and a
// device without an end stops at the limit.
TEST(BinaryFile, ReadsPastTheSizeTheFileSystemGives) {
  const auto status = read_binary_file("/proc/self/status").value();
  const std::string text(status.begin(), status.end());
  EXPECT_EQ(text.rfind("Name:", 0), 0u);
  EXPECT_NE(text.find("\nVmRSS:"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');

  const auto zeros = read_text_bytes("/dev/zero", 200'000);
  ASSERT_FALSE(zeros);
  EXPECT_EQ(zeros.error().outermost(), "/dev/zero is larger than 200000 bytes");

  TempDir dir;
  const auto content = content_of_size(200'000, 3);
  ASSERT_TRUE(write_binary_file(dir / "file", content, 0644));
  const auto whole = read_text_bytes(dir / "file", 200'000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, std::string(content.begin(), content.end()));
  EXPECT_FALSE(read_text_bytes(dir / "file", 199'999));
}

// Writing in place over a longer or shorter file leaves exactly the new bytes, in the same file
// (a hard link sees them) with the mode it had.
TEST(BinaryFile, WritingInPlaceLeavesExactlyTheNewContent) {
  TempDir dir;
  const fs::path file = dir / "file";
  const fs::path link = dir / "link";
  ASSERT_TRUE(write_binary_file(file, content_of_size(300'000, 1), 0600));
  fs::create_hard_link(file, link);
  unsigned seed = 2;
  for (const std::size_t size : {std::size_t{300'000}, std::size_t{100'000}, std::size_t{0},
                                 std::size_t{200'001}, std::size_t{65'536}}) {
    SCOPED_TRACE(size);
    const auto content = content_of_size(size, seed++);
    ASSERT_TRUE(write_binary_file(file, content, 0666));
    EXPECT_EQ(read_binary_file(file).value(), content);
    EXPECT_EQ(read_binary_file(link).value(), content);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // Something that is not a regular file is written to as it is.
  EXPECT_TRUE(write_binary_file("/dev/null", content_of_size(10, 9), 0666));
}

TEST(BinaryFile, FailuresAreReportedAndWriteNothing) {
  TempDir dir;
  const auto content = content_of_size(100, 7);
  EXPECT_FALSE(write_binary_file(dir / "missing" / "file", content, 0644));
  EXPECT_FALSE(replace_file(dir / "missing" / "file", content));
  EXPECT_FALSE(read_binary_file(dir / "missing" / "file"));
  fs::create_directories(dir / "a directory");
  EXPECT_FALSE(write_binary_file(dir / "a directory", content, 0644));
  EXPECT_FALSE(replace_file(dir / "a directory", content));
  EXPECT_TRUE(fs::is_directory(dir / "a directory"));
  EXPECT_TRUE(fs::is_empty(dir / "a directory"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(BinaryFile, CreateFileOnceKeepsWhatIsThereAndLeavesNothingBeside) {
  TempDir dir;
  const auto first = content_of_size(70'000, 11);
  const auto second = content_of_size(50'000, 12);
  auto created = create_file_once(dir / "delta", first);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_TRUE(*created);
  created = create_file_once(dir / "delta", second);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_FALSE(*created);
  EXPECT_EQ(read_binary_file(dir / "delta").value(), first);
  EXPECT_FALSE(create_file_once(dir / "missing" / "delta", first));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace lumbrake
