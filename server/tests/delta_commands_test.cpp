// delta and patch as the operator runs them, cross-checked with xdelta3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "run_server.h"
#include "test_support/temp_dir.h"

namespace lumbrake::server {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;

class DeltaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string old_text;
    for (int i = 0; i < 20000; ++i) old_text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    std::string new_text = old_text;
    new_text.insert(5000, "an insertion\n");
    new_text.replace(90000, 40, std::string(40, 'x'));
    write_file(old_, old_text);
    write_file(new_, new_text);
  }

  TempDir dir_;
  const fs::path old_ = dir_ / "old";
  const fs::path new_ = dir_ / "new";
};

TEST_F(DeltaCommands, OurDeltaDecodesWithXdelta3AndOurPatch) {
  for (const char* secondary : {"none", "lzma", "zlib"}) {
    const fs::path delta = dir_ / (std::string("delta.") + secondary);
    const auto made = run_server({"delta", "--secondary", secondary, old_, new_, delta});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    EXPECT_LT(fs::file_size(delta), fs::file_size(new_) / 10) << secondary;
    const fs::path ours = dir_ / "ours.out";
    const auto patched = run_server({"patch", old_, delta, ours});
    ASSERT_EQ(patched.exit_status, 0) << patched.err;
    EXPECT_EQ(read_file(ours), read_file(new_)) << secondary;
    if (std::string(secondary) == "none") {
      const fs::path theirs = dir_ / "xdelta3.out";
      const auto decoded =
          run_program("/usr/bin/xdelta3", {"xdelta3", "-d", "-f", "-s", old_, delta, theirs});
      ASSERT_EQ(decoded.exit_status, 0) << decoded.err;
      EXPECT_EQ(read_file(theirs), read_file(new_));
    }
  }
}

TEST_F(DeltaCommands, PatchAppliesAnXdelta3DeltaAndRefusesABadOneWithoutWriting) {
  const fs::path delta = dir_ / "xdelta3.vcdiff";
  const auto encoded = run_program("/usr/bin/xdelta3",
                                   {"xdelta3", "-e", "-f", "-S", "lzma", "-s", old_, new_, delta});
  ASSERT_EQ(encoded.exit_status, 0) << encoded.err;
  const auto patched = run_server({"patch", old_, delta, dir_ / "out"});
  ASSERT_EQ(patched.exit_status, 0) << patched.err;
  EXPECT_EQ(read_file(dir_ / "out"), read_file(new_));

  std::string broken = read_file(delta);
  broken.resize(broken.size() - 3);
  write_file(dir_ / "broken.vcdiff", broken);
  const auto refused = run_server({"patch", old_, dir_ / "broken.vcdiff", dir_ / "never"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(refused.err, HasSubstr("bad delta"));
  EXPECT_FALSE(fs::exists(dir_ / "never"));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".never")) << entry.path();
  }

  const auto unknown = run_server({"delta", "--secondary", "djw", old_, new_, dir_ / "never"});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("unknown secondary compression"));
  EXPECT_FALSE(fs::exists(dir_ / "never"));
}

// delta writes OUT whole or not at all: a failure leaves an existing OUT as it was and no file
// beside it.
TEST_F(DeltaCommands, DeltaReplacesOutWholeOrLeavesItAsItWas) {
  const fs::path out = dir_ / "out.vcdiff";
  write_file(out, "an earlier delta");
  fs::create_directories(dir_ / "a-directory");
  struct Case {
    fs::path old_file;
    std::string message;
  };
  const Case cases[] = {
      {dir_ / "missing", "cannot open " + (dir_ / "missing").string()},
      {dir_ / "a-directory", (dir_ / "a-directory").string() + " is not a regular file"},
  };
  for (const Case& c : cases) {
    const auto failed = run_server({"delta", c.old_file, new_, out});
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_THAT(failed.err, HasSubstr(c.message));
    EXPECT_EQ(read_file(out), "an earlier delta");
  }
  const auto made = run_server({"delta", old_, new_, out});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const auto patched = run_server({"patch", old_, out, dir_ / "patched"});
  ASSERT_EQ(patched.exit_status, 0) << patched.err;
  EXPECT_EQ(read_file(dir_ / "patched"), read_file(new_));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"a-directory", "new", "old", "out.vcdiff", "patched"}));
}

}  // namespace
}  // namespace lumbrake::server
