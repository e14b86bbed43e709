// The patch run end to end: the worker thread and its run in this process, a window played by
// the test (scripted_window.h), and the real lumbrake-server on loopback, in serve mode with
// real releases or in script mode with the conversation given byte by byte. Standard error is
// captured and compared whole; the cache file is read back after each run.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/config/cache.h"
#include "client/config/config.h"
#include "client/run/worker.h"
#include "common/hex.h"
#include "common/scan.h"
#include "common/text_file.h"
#include "protocol/encoding.h"
#include "scripted_window.h"
#include "server_peer.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "vcdiff/encoder.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::ServerPeer;
using test_support::TempDir;
using test_support::WindowScript;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Standard error goes to a file while the object lives; text() ends the capture.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  fs::path file_;
  int saved_ = -1;
};

std::string hex_of(const Message& message) {
  MessageEncoder encoder;
  return to_hex(encoder.encode(message));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

Manifest scanned(const fs::path& dir) {
  auto manifest = scan_install_dir(dir);
  EXPECT_TRUE(manifest) << manifest.error().to_string();
  return manifest ? *manifest : Manifest{};
}

// `text` without the "Ping-Pong" lines, which come whenever the server's answer to a ping does.
std::string without_ping_pong(std::string text) {
  for (auto at = text.find("Ping-Pong\n"); at != std::string::npos; at = text.find("Ping-Pong\n")) {
    text.erase(at, std::string("Ping-Pong\n").size());
  }
  return text;
}

// The lines of `text` that start with one of the operation words.
std::vector<std::string> operation_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.starts_with("ADD ") || line.starts_with("REMOVE ") || line.starts_with("PATCH ")) {
      lines.push_back(line);
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

class PatchRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache-home").c_str(), 1); }

  client::LauncherConfig config() const {
    return client::LauncherConfig{peer_.client_config(), install_, "https://example.invalid/x"};
  }

  // The cache as start-up finds it on a first run: created with need_fullscan set.
  static client::LauncherCache first_cache() {
    auto cache = client::load_or_create_cache();
    EXPECT_TRUE(cache) << cache.error().to_string();
    return cache ? *cache : client::default_cache();
  }

  // The cache as a later start-up loads it.
  static client::LauncherCache saved_cache() {
    auto cache = client::load_or_create_cache();
    EXPECT_TRUE(cache) << cache.error().to_string();
    EXPECT_FALSE(cache && cache->firstrun) << "no cache file was there";
    return cache ? *cache : client::default_cache();
  }

  fs::path cache_file() const { return dir_.path() / "cache-home" / "lumbrake" / "cache.toml"; }

  // One run of the worker against the peer; the events go to events_, standard error to err_.
  void run(client::LauncherCache cache, const WindowScript& window = {},
           client::PatchRunOptions options = {}) {
    StderrCapture capture(dir_.path() / "stderr.txt");
    events_ = test_support::run_with_window(config(), std::move(cache), window, options);
    err_ = capture.text();
  }

  void install_then_update(const client::PatchRunOptions& options);

  TempDir dir_;
  ServerPeer peer_;
  fs::path install_ = dir_.path() / "install";
  std::vector<std::string> events_;
  std::string err_;
};

// --- serve mode ----------------------------------------------------------------------------

// An empty install becomes release A, then release B with deltas, then has nothing left to do;
// `options` set how the client receives the data.
void PatchRunTest::install_then_update(const client::PatchRunOptions& options) {
  const fs::path a = dir_.path() / "release-a";
  const fs::path b = dir_.path() / "release-b";
  const std::string big = test_support::pseudo_random_content(2'000'000, 1);
  write_file(a / "bin" / "game", big);
  write_file(a / "data" / "levels" / "one.txt", "level one\n");
  write_file(a / "data" / "old" / "gone.txt", "to be removed\n");
  write_file(a / "readme.txt", "version A\n");
  // A program and a script, which the install must be able to run.
  fs::copy_file("/bin/true", a / "bin" / "tool");
  write_file(a / "start.sh", "#!/bin/sh\nexec \"$(dirname \"$0\")/bin/tool\"\n");
  std::string edited = big;
  edited.replace(700'000, 5, "PATCH");
  edited += "appended at the end";
  write_file(b / "bin" / "game", edited);
  write_file(b / "data" / "levels" / "one.txt", "level one\n");
  write_file(b / "data" / "levels" / "two" / "deep.txt", "level two\n");
  write_file(b / "readme.txt", "version B\n");
  fs::copy_file("/bin/true", b / "bin" / "tool");
  write_file(b / "start.sh", "#!/bin/sh\nexec \"$(dirname \"$0\")/bin/tool\" --version\n");

  // First run: nothing installed, no cache.
  peer_.serve(a);
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  run(first_cache(), {}, options);
  err_ = without_ping_pong(err_);
  EXPECT_EQ(scanned(install_), scanned(a));
  const unsigned umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(test_support::permission_bits(install_ / "bin" / "tool"), 0777 & ~umask_now);
  EXPECT_EQ(test_support::permission_bits(install_ / "start.sh"), 0777 & ~umask_now);
  EXPECT_EQ(test_support::permission_bits(install_ / "readme.txt"), 0666 & ~umask_now);
  EXPECT_EQ(std::system((install_ / "start.sh").c_str()), 0);
  ASSERT_GE(events_.size(), 5u) << err_;
  EXPECT_THAT(std::vector(events_.begin(), events_.begin() + 2),
              ElementsAre("Connecting", "Scanning"));
  // Every operation's line carries the percent that its Progress event carries.
  const std::vector<std::string> lines = operation_lines(err_);
  ASSERT_EQ(lines.size(), 6u) << err_;
  ASSERT_EQ(events_.size(), 4u + lines.size() + 2u) << err_;
  const std::string total =
      std::to_string(fs::file_size(a / "bin" / "game") + fs::file_size(a / "bin" / "tool") +
                     fs::file_size(a / "start.sh") + 10 + 14 + 10);
  EXPECT_EQ(events_[2], "ReadyToPatch " + total + " " + total);
  EXPECT_EQ(events_[3], "Progress 0");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string percent = events_[4 + i].substr(std::string("Progress ").size());
    EXPECT_THAT(lines[i], ::testing::MatchesRegex("ADD [a-z/.]+: <data>, " + percent + "% done"));
  }
  EXPECT_THAT(std::vector(events_.end() - 2, events_.end()), ElementsAre("Finished", "Error"));
  EXPECT_TRUE(err_.starts_with("DOING FULL SCAN...\nCLIENT MANIFEST:\n\nADD ")) << err_;
  EXPECT_TRUE(err_.ends_with("Files are up to date.\nDownloaded 100% of a full download.\n"))
      << err_;
  client::LauncherCache cache = saved_cache();
  EXPECT_FALSE(cache.need_fullscan);
  EXPECT_EQ(cache.manifest, scanned(a));

  // Second run: the next release, with the first as the old one deltas start from. The cache
  // says no scan is needed.
  peer_.serve(b, {"--previous", a.string()});
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  run(std::move(cache), {}, options);
  err_ = without_ping_pong(err_);
  EXPECT_EQ(scanned(install_), scanned(b));
  // A patched script keeps the mode it was installed with.
  EXPECT_THAT(err_, HasSubstr("PATCH start.sh:  "));
  EXPECT_EQ(test_support::permission_bits(install_ / "start.sh"), 0777 & ~umask_now);
  EXPECT_EQ(std::system((install_ / "start.sh").c_str()), 0);
  EXPECT_FALSE(fs::exists(install_ / "data" / "old")) << "the emptied directory is removed";
  EXPECT_THAT(err_, ::testing::Not(HasSubstr("DOING FULL SCAN")));
  EXPECT_THAT(err_, HasSubstr("PATCH bin/game:  "));
  EXPECT_THAT(err_, HasSubstr("REMOVE data/old/gone.txt:  "));
  EXPECT_THAT(err_, HasSubstr("ADD data/levels/two/deep.txt: <data>, "));
  EXPECT_THAT(err_, ::testing::ContainsRegex("Downloaded [0-9]% of a full download.\n$"));
  EXPECT_EQ(events_.back(), "Error");
  EXPECT_EQ(events_[events_.size() - 2], "Finished");
  cache = saved_cache();
  EXPECT_FALSE(cache.need_fullscan);
  EXPECT_EQ(cache.manifest, scanned(b));

  // Third run: nothing left to do.
  run(std::move(cache), {}, options);
  const std::string b_total =
      std::to_string(fs::file_size(b / "bin" / "game") + fs::file_size(b / "bin" / "tool") +
                     fs::file_size(b / "start.sh") + 10 + 10 + 10);
  EXPECT_THAT(events_, ElementsAre("Connecting", "ReadyToPatch 0 " + b_total, "Progress 0",
                                   "Finished", "Error"));
  EXPECT_EQ(without_ping_pong(err_), "Files are up to date.\nDownloaded 0% of a full download.\n");
  EXPECT_EQ(saved_cache().manifest, scanned(b));
}

TEST_F(PatchRunTest, AnEmptyInstallBecomesTheReleaseThenTheNextRelease) {
  install_then_update({});
}

// Every file's data received in parts, in pieces of 8 bytes, every patched file rebuilt beside
// the old one, and old files read in blocks of 64 bytes of which two are kept: the paths that
// large files take, with small files.
TEST_F(PatchRunTest, DataReceivedInSmallPiecesGivesTheSameInstall) {
  client::PatchRunOptions options;
  options.stream_data_from = 1;
  options.data_piece = 8;
  options.patch = {.whole_diff = 0,
                   .in_place_content = 0,
                   .decode = {.source_block_size = 64, .source_blocks = 2}};
  install_then_update(options);
}

// --- script mode ---------------------------------------------------------------------------

// A cached manifest goes out as it is; the first Ping right after it; an Error from the server
// is printed and the run goes on; a Ping is answered; a SendPatches from the server is refused
// with an Error; the offer reaches the window, which closes: the run ends with "client is
// done" and leaves the cache file as it was.
TEST_F(PatchRunTest, TheConversationWithoutPatching) {
  client::LauncherCache cache = client::default_cache();
  cache.firstrun = false;
  cache.need_fullscan = false;
  Digest digest;
  digest.bytes.fill(0x11);
  cache.manifest.entries[ManifestPath{"a"}] = ManifestEntry{digest, 5};
  fs::create_directories(cache_file().parent_path());
  ASSERT_TRUE(client::save_cache(cache));
  const std::string cache_text = read_file(cache_file());

  peer_.script(
      "expect 0001016109110000000605  # the cached manifest\n"
      "sleep 300                      # the client's first Ping is out by now\n"
      "send 0905 6f6f707321           # Error \"oops!\"\n"
      "send 07                        # Ping\n"
      "expect 08                      # its Pong\n"
      "send 02                        # SendPatches, which only a client sends\n"
      "expect 0914 556e7265636f676e697a6564206d657373616765\n"
      "send 0106050607                # PatchesReady 5 of 7\n"
      "wait-close\n");
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  WindowScript window;
  window.start_on_offer = false;
  window.ends_loop = [](const client::FeedbackEvent& e) {
    return std::holds_alternative<client::feedback::ReadyToPatch>(e);
  };
  run(cache, window);

  EXPECT_EQ(peer_.exit_status(), 0) << peer_.log();
  EXPECT_EQ(peer_.record(),
            "0001016109110000000605\n07\n08\n0914556e7265636f676e697a6564206d657373616765\n"
            "close 0 client is done\n");
  EXPECT_EQ(err_, "oops!\nPing-Pong\nUnexpected response: SendPatches\n");
  EXPECT_THAT(events_, ElementsAre("Connecting", "Error", "Error", "ReadyToPatch 5 7", "Error"));
  EXPECT_EQ(read_file(cache_file()), cache_text);
  EXPECT_TRUE(fs::is_directory(install_));
  EXPECT_TRUE(fs::is_empty(install_));
}

// Texts from the server reach the terminal with their control characters escaped, so that a
// server cannot move the cursor, clear the screen or retitle the window; letters stay as they are.
TEST_F(PatchRunTest, ServerTextsReachStandardErrorWithTheirControlsEscaped) {
  write_file(install_ / "keep.txt", "kept\n");
  const std::string listing = manifest_listing(scanned(install_));
  const std::string error =
      hex_of(msg::Error{"\x1b]0;owned\x07\x1b[2J caf\xc3\xa9 \xc2\x9b"
                        "31m"});
  const std::string remove = hex_of(msg::RmPath{ManifestPath{"line\nbreak"}, 50});
  peer_.script("expect any\nsend " + error + "\nsend " + remove + "\nwait-close\n");
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  WindowScript window;
  window.start_on_offer = false;
  window.ends_loop = [](const client::FeedbackEvent& e) {
    return std::holds_alternative<client::feedback::Progress>(e);
  };
  run(first_cache(), window);

  EXPECT_EQ(without_ping_pong(err_), "DOING FULL SCAN...\nCLIENT MANIFEST:\n" + listing + "\n" +
                                         "\\x1b]0;owned\\x07\\x1b[2J caf\xc3\xa9 \\xc2\\x9b"
                                         "31m\n"
                                         "REMOVE line\\x0abreak:  50% done\n");
  EXPECT_THAT(events_, ElementsAre("Connecting", "Scanning", "Error", "Progress 50", "Error"));
  EXPECT_EQ(peer_.exit_status(), 0) << peer_.log();
}

// A Done whose digest differs: the window hears Failed, the cache keeps the operations' result
// with a full scan asked for, and the run ends with EA035.
TEST_F(PatchRunTest, AFinalDigestMismatchAsksForAFullScan) {
  write_file(install_ / "keep.txt", "kept\n");
  const std::string listing = manifest_listing(scanned(install_));
  const std::string add = hex_of(msg::AddPath{ManifestPath{"new.txt"}, bytes_of("hello"), 42});
  peer_.script("expect any\nsend " + add + "\nsend 06640a000000  # Done 100, zero digest\n" +
               "wait-close\n");
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  WindowScript window;
  window.start_on_offer = false;
  run(first_cache(), window);

  EXPECT_THAT(events_, ElementsAre("Connecting", "Scanning", "Progress 42", "Failed", "Error"));
  EXPECT_EQ(err_,
            "DOING FULL SCAN...\nCLIENT MANIFEST:\n" + listing +
                "\nADD new.txt: <data>, 42% done\n"
                "EA035: Patching complete, but final hash does not match!!! This is a bug.\n");
  const client::LauncherCache cache = saved_cache();
  EXPECT_TRUE(cache.need_fullscan);
  EXPECT_EQ(cache.manifest, scanned(install_));
  EXPECT_EQ(read_file(install_ / "new.txt"), "hello");
  EXPECT_EQ(peer_.exit_status(), 0) << peer_.log();
  // The connection is dropped: closed with code 0 and no reason, not "client is done".
  EXPECT_TRUE(peer_.record().ends_with("\nclose 0\n")) << peer_.record();
}

// A run that stops on a failure: the script's operation (after the manifest) ends it with the
// code on standard error, after the operation's own line, and nothing outside the install
// directory is touched.
TEST_F(PatchRunTest, AFailingStepEndsTheRunWithItsCode) {
  const fs::path outside = dir_.path() / "outside.txt";
  const std::string old_text = test_support::pseudo_random_content(30'000, 1);
  // A delta that copies from other old bytes: the window checksum fails against the file's real
  // content.
  const std::string other_old = test_support::pseudo_random_content(30'000, 2);
  std::string meant_target = other_old;
  meant_target.replace(10, 1, "x");
  const auto wrong_delta = vcdiff::encode(bytes_of(other_old), bytes_of(meant_target));
  ASSERT_TRUE(wrong_delta);
  const auto patch = [](std::string path, DiffKind kind, std::vector<std::uint8_t> data) {
    return hex_of(msg::PatchPath{ManifestPath{std::move(path)}, Diff{kind, std::move(data)}, 30});
  };
  struct Case {
    std::string name;
    std::string script;     // after "expect any" (the manifest)
    std::string tail;       // standard error after the manifest listing
    bool scan_next = true;  // the cache asks for a full scan: an operation was under way
  };
  const std::vector<Case> cases = {
      {"desync", "raw 1000000000000000 0102\nfinish\n",
       "Did not read any futher bytes! We are desynced!\n", false},
      {"add climbing out",
       "send " + hex_of(msg::AddPath{ManifestPath{"../outside.txt"}, bytes_of("x"), 10}) + "\n",
       "ADD ../outside.txt: <data>, 10% done\nEA018\n"},
      {"remove absolute", "send " + hex_of(msg::RmPath{ManifestPath{outside.string()}, 20}) + "\n",
       "REMOVE " + outside.string() + ":  20% done\nEA024\n"},
      {"patch empty path", "send " + patch("", DiffKind::FullData, bytes_of("x")) + "\n",
       "PATCH :  30% done\nEA029\n"},
      {"patch missing file", "send " + patch("missing", DiffKind::FullData, {}) + "\n",
       "PATCH missing:  30% done\nEA030\n"},
      {"patch directory", "send " + patch("dir", DiffKind::FullData, {}) + "\n",
       "PATCH dir:  30% done\nEA031: Patching a non-file is not supported.\n"},
      {"patch link", "send " + patch("link", DiffKind::FullData, {}) + "\n",
       "PATCH link:  30% done\nEA031: Patching a non-file is not supported.\n"},
      {"patch bad delta", "send " + patch("file", DiffKind::VcDiff, *wrong_delta) + "\n",
       "PATCH file:  30% done\nEA033\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::remove(cache_file());
    write_file(outside, "outside");
    write_file(install_ / "file", old_text);
    fs::create_directories(install_ / "dir");
    fs::create_symlink(install_ / "file", install_ / "link");
    const std::string listing = manifest_listing(scanned(install_));
    peer_.script("expect any\n" + c.script + "wait-close\n");
    ASSERT_TRUE(peer_.listening()) << peer_.log();
    WindowScript window;
    window.start_on_offer = false;
    run(first_cache(), window);
    EXPECT_EQ(err_, "DOING FULL SCAN...\nCLIENT MANIFEST:\n" + listing + "\n" + c.tail);
    EXPECT_THAT(events_, ElementsAre("Connecting", "Scanning", "Error"));
    EXPECT_EQ(read_file(outside), "outside");
    EXPECT_TRUE(read_file(install_ / "file") == old_text) << "the file was changed";
    EXPECT_TRUE(fs::is_directory(install_ / "dir"));
    EXPECT_TRUE(fs::is_symlink(install_ / "link"));
    const client::LauncherCache cache = saved_cache();
    EXPECT_EQ(cache.need_fullscan, c.scan_next);
    EXPECT_EQ(cache.manifest, scanned(install_));
    EXPECT_EQ(peer_.exit_status(), 0) << peer_.log();
  }
}

// Once the server has finished its side of the stream the run stops listening to it and goes
// on; the ping that fails after the server closed the connection ends the run.
TEST_F(PatchRunTest, AfterTheServersStreamEndsAFailingPingEndsTheRun) {
  peer_.script("expect any\nfinish\nsleep 400\nclose 7 gone\n");
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  client::PatchRunOptions options;
  options.ping_period = 100ms;
  run(first_cache(), {}, options);
  EXPECT_EQ(err_, "DOING FULL SCAN...\nCLIENT MANIFEST:\n\nEA038\n");
  EXPECT_THAT(events_, ElementsAre("Connecting", "Scanning", "Error"));
}

// The first ping goes out right after the manifest, the next ones every period: a second of
// waiting at 100 ms brings about eleven.
// The server waits a second before its offer; with a period of 100 ms the first ping goes at
// once and one more is due every period: eleven by the time the offer can arrive, less the one
// the offer may come before, and never more than the time the run took allows.
TEST_F(PatchRunTest, PingsGoOutAtOnceAndThenEveryPeriod) {
  constexpr auto kPeriod = 100ms;
  constexpr auto kServerWait = 1000ms;
  peer_.script("expect any\nsleep 1000\nsend 0106050607\nwait-close\n");
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  client::PatchRunOptions options;
  options.ping_period = kPeriod;
  WindowScript window;
  window.start_on_offer = false;
  window.ends_loop = [](const client::FeedbackEvent& e) {
    return std::holds_alternative<client::feedback::ReadyToPatch>(e);
  };
  const auto start = std::chrono::steady_clock::now();
  run(first_cache(), window, options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(peer_.exit_status(), 0) << peer_.log();
  const std::string record = peer_.record();
  const auto first_line_end = record.find('\n');
  ASSERT_NE(first_line_end, std::string::npos) << record;
  std::size_t pings = 0;
  for (auto at = record.find("\n07\n"); at != std::string::npos; at = record.find("\n07\n", at + 3))
    ++pings;
  const auto due_before_offer = static_cast<std::size_t>(kServerWait / kPeriod) + 1;
  const auto due_in_run = static_cast<std::size_t>(took / kPeriod) + 1;
  EXPECT_GE(pings, due_before_offer - 1) << record;
  EXPECT_LE(pings, due_in_run) << record;
  EXPECT_TRUE(record.ends_with("close 0 client is done\n")) << record;
}

// A run killed between two operations leaves the install changed; the cache it saved before the
// first change asks for a full scan, so the next run starts from what is really on disk.
TEST_F(PatchRunTest, ARunKilledHalfWayIsFollowedByAFullScan) {
  const fs::path a = dir_.path() / "release-a";
  const fs::path b = dir_.path() / "release-b";
  const std::string big = test_support::pseudo_random_content(300'000, 7);
  write_file(a / "big", big);
  write_file(a / "small.txt", "small A\n");
  std::string edited = big;
  edited.replace(150'000, 4, "EDIT");
  write_file(b / "big", edited);
  write_file(b / "small.txt", "small A\n");

  peer_.serve(a);
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  run(first_cache());
  ASSERT_EQ(scanned(install_), scanned(a)) << err_;
  ASSERT_FALSE(saved_cache().need_fullscan);

  // The killed run: the big file overwritten, a file added, then the server stalls.
  const std::string first = hex_of(
      msg::PatchPath{ManifestPath{"big"}, Diff{DiffKind::FullData, bytes_of("garbage")}, 10});
  const std::string second = hex_of(msg::AddPath{ManifestPath{"extra.txt"}, bytes_of("extra"), 20});
  peer_.script("expect any\nsend " + first + "\nsend " + second + "\nsleep 60000\n");
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  ASSERT_TRUE(client::write_config(dir_.path() / "client.toml", config()));
  {
    test_support::ChildProcess driver({PATCH_RUN_DRIVER, (dir_.path() / "client.toml").string()},
                                      dir_.path() / "driver.log");
    bool applied = false;
    for (int i = 0; i < 500 && !applied; ++i) {
      applied = driver.log_text().find("Progress 20\n") != std::string::npos;
      if (!applied) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(applied) << driver.log_text();
    driver.signal(SIGKILL);
    ASSERT_TRUE(driver.wait_for(5s));
  }
  EXPECT_EQ(read_file(install_ / "big"), "garbage");
  client::LauncherCache cache = saved_cache();
  EXPECT_TRUE(cache.need_fullscan);

  // The next run: release B, with A as the old release its deltas start from. The cached
  // manifest still says "big" holds A's bytes; the scan finds what is really there.
  peer_.serve(b, {"--previous", a.string()});
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  run(std::move(cache));
  EXPECT_TRUE(err_.starts_with("DOING FULL SCAN...\n")) << err_;
  EXPECT_EQ(events_[events_.size() - 2], "Finished") << err_;
  EXPECT_EQ(scanned(install_), scanned(b));
  EXPECT_FALSE(saved_cache().need_fullscan);
}

// Failures before the manifest goes out.
TEST_F(PatchRunTest, StartUpFailuresEndTheRunWithTheirCodes) {
  peer_.script("wait-close\n");
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  client::PatchRunOptions options;
  options.transport.handshake_timeout = 300ms;

  // Nobody answers: a port that was free a moment ago.
  client::LauncherConfig unanswered = config();
  {
    asio::io_context io;
    asio::ip::udp::socket probe(io,
                                asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    unanswered.net_config.server_port = probe.local_endpoint().port();
  }
  StderrCapture first(dir_.path() / "stderr-1.txt");
  EXPECT_THAT(test_support::run_with_window(unanswered, first_cache(), {}, options),
              ElementsAre("Connecting", "Error"));
  EXPECT_EQ(first.text(), "EA011: Failed to connect to server.\n");

  // The install directory cannot be made: a file stands where its parent should be.
  write_file(dir_.path() / "a-file", "x");
  client::LauncherConfig blocked = config();
  blocked.install_path = dir_.path() / "a-file" / "install";
  StderrCapture second(dir_.path() / "stderr-2.txt");
  EXPECT_THAT(test_support::run_with_window(blocked, first_cache(), {}, options),
              ElementsAre("Connecting", "Error"));
  EXPECT_EQ(second.text(), "EA014\n");
}

}  // namespace
}  // namespace lumbrake
