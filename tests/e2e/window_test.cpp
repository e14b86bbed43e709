// The real lumbrake-client with its window, on an X server of the test's own (Xvfb), against
// lumbrake-server: what the window shows (screenshots read at known pixels), P and clicks sent
// as a user would (xdotool through XTEST), closing the window, and how the process ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/config/cache.h"
#include "client/config/config.h"
#include "server_peer.h"
#include "test_support/child_process.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace lumbrake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::read_file;
using test_support::run_process;
using test_support::ServerPeer;
using test_support::TempDir;
using test_support::write_file;

// Xvfb on a display number of its choosing; DISPLAY names it for this process and its children.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& log)
      : xvfb_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten",
               "tcp"},
              log) {
    // Xvfb prints the display number as a line of its own once it listens; its messages about
    // numbers already taken go to the same log.
    for (int tries = 0; tries < 500 && name_.empty(); ++tries) {
      std::istringstream lines(xvfb_.log_text());
      for (std::string line; std::getline(lines, line) && name_.empty();) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos &&
            !lines.eof()) {
          name_ = ":" + line;
        }
      }
      if (name_.empty() && xvfb_.wait_for(20ms)) break;
    }
    if (!name_.empty()) ::setenv("DISPLAY", name_.c_str(), 1);
  }

  const std::string& name() const { return name_; }

 private:
  ChildProcess xvfb_;
  std::string name_;
};

// A window grab as 0x00RRGGBB pixels.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << read_file(dir_.path() / "xvfb.log");
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache-home").c_str(), 1);
    write_file(release_ / "bin" / "game", std::string(300'000, 'g'));
    write_file(release_ / "readme.txt", "hello\n");
  }

  // Starts lumbrake-client -n on a configuration that reaches the peer (or `port`).
  void start_client(std::optional<std::uint16_t> port = std::nullopt) {
    client::LauncherConfig config{peer_.client_config(), install_, "https://example.invalid/x"};
    if (port) config.net_config.server_port = *port;
    ASSERT_TRUE(client::write_config(dir_.path() / "client.toml", config));
    client_.emplace(std::vector<std::string>{LUMBRAKE_BIN_DIR "/lumbrake-client", "-n", "-c",
                                             (dir_.path() / "client.toml").string()},
                    dir_.path() / "client.log");
    for (int tries = 0; tries < 500 && window_.empty(); ++tries) {
      const auto found = xdotool({"search", "--name", "^Lumbrake Client$"});
      if (found.exit_status == 0 && !found.out.empty()) {
        window_ = found.out.substr(0, found.out.find('\n'));
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_FALSE(window_.empty()) << client_->log_text();
  }

  static test_support::ProcessResult xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run_process("/usr/bin/xdotool", args, {"DISPLAY=" + std::string(std::getenv("DISPLAY"))});
  }

  Screenshot grab() const {
    const fs::path file = dir_.path() / "grab.rgb";
    const auto grabbed = run_process(
        "/usr/bin/import", {"import", "-silent", "-window", window_, "-depth", "8", "rgb:" + file.string()},
        {"DISPLAY=" + std::string(std::getenv("DISPLAY"))});
    Screenshot shot;
    if (grabbed.exit_status != 0) return shot;
    const std::string bytes = read_file(file);
    if (bytes.size() != 480u * 320u * 3u) return shot;
    shot.width = 480;
    shot.height = 320;
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
      shot.pixels.push_back(static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]));
    }
    return shot;
  }

  // Waits (up to 20 s) for a grab of which `shows` holds.
  bool wait_for_screen(const std::function<bool(const Screenshot&)>& shows) const {
    for (int tries = 0; tries < 100; ++tries) {
      const Screenshot shot = grab();
      if (!shot.pixels.empty() && shows(shot)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // The offer: the button (border, face) drawn on the black start background.
  static bool shows_offer(const Screenshot& s) {
    return s.at(5, 5) == 0x000000 && s.at(91, 200) == 0xA0A0A0 && s.at(200, 215) == 0xFFFFFF &&
           s.at(89, 200) == 0x000000 && s.at(440, 290) == 0xFFFFFF;
  }

  // Patching at 100%: dark blue, the bar full to its right end.
  static bool shows_full_bar(const Screenshot& s) {
    return s.at(5, 5) == 0x101060 && s.at(30, 290) == 0x0080FF && s.at(449, 290) == 0x0080FF &&
           s.at(450, 290) == 0x101060;
  }

  void focus_and(std::vector<std::string> args) const {
    ASSERT_EQ(xdotool({"windowfocus", "--sync", window_}).exit_status, 0);
    ASSERT_EQ(xdotool(std::move(args)).exit_status, 0);
  }

  void click_at(int x, int y) const {
    ASSERT_EQ(xdotool({"mousemove", "--window", window_, std::to_string(x), std::to_string(y),
                       "click", "1"})
                  .exit_status,
              0);
  }

  TempDir dir_;
  VirtualDisplay display_{dir_.path() / "xvfb.log"};
  ServerPeer peer_;
  fs::path release_ = dir_.path() / "release";
  fs::path install_ = dir_.path() / "install";
  std::optional<ChildProcess> client_;
  std::string window_;
};

TEST_F(WindowTest, OffersThePatchAndPStartsItThenClosesWhenDone) {
  peer_.serve(release_);
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  start_client();
  const auto geometry = xdotool({"getwindowgeometry", window_});
  EXPECT_THAT(geometry.out, ::testing::HasSubstr("Geometry: 480x320"));
  ASSERT_TRUE(wait_for_screen(shows_offer)) << client_->log_text();
  focus_and({"key", "p"});
  // After Finished the worker's last report (Error) ends the window's loop: the process ends by
  // itself, too soon after the green frame for a grab to be sure of catching it.
  EXPECT_EQ(client_->wait_for(20s), 0) << client_->log_text();
  const auto installed = scan_install_dir(install_);
  const auto released = scan_install_dir(release_);
  ASSERT_TRUE(installed && released);
  EXPECT_EQ(*installed, *released);
  EXPECT_THAT(client_->log_text(), ::testing::HasSubstr("Files are up to date.\n"));
}

// P starts the patch; the server's operation at 100% fills the bar on the patching colour.
TEST_F(WindowTest, PStartsThePatchAndTheBarFills) {
  peer_.script("expect any\nsend 0106050607\nexpect 02\n"
               "send 03 01 61 01 78 64  # AddPath \"a\", data \"x\", 100%\n"
               "wait-close\n");
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  start_client();
  ASSERT_TRUE(wait_for_screen(shows_offer)) << client_->log_text();
  focus_and({"key", "p"});
  EXPECT_TRUE(wait_for_screen(shows_full_bar)) << client_->log_text();
  EXPECT_EQ(read_file(install_ / "a"), "x");
  focus_and({"key", "Escape"});
  EXPECT_EQ(client_->wait_for(20s), 0) << client_->log_text();
}

// The button's left column does not start the patch, one pixel further in does; Escape ends
// the window when it is released, not when it is pressed.
TEST_F(WindowTest, ClicksCountStrictlyInsideTheButtonAndEscapeActsOnRelease) {
  peer_.script("expect any\nsend 0106050607\nwait-close\n");
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  start_client();
  ASSERT_TRUE(wait_for_screen(shows_offer)) << client_->log_text();
  click_at(90, 200);
  std::this_thread::sleep_for(500ms);
  EXPECT_THAT(peer_.record(), ::testing::Not(::testing::HasSubstr("\n02\n")));
  click_at(91, 200);
  bool sent = false;
  for (int tries = 0; tries < 100 && !sent; ++tries) {
    sent = peer_.record().find("\n02\n") != std::string::npos;
    if (!sent) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(sent) << peer_.record();

  focus_and({"keydown", "Escape"});
  EXPECT_FALSE(client_->wait_for(700ms).has_value()) << "the window closed on the press";
  focus_and({"keyup", "Escape"});
  EXPECT_EQ(client_->wait_for(20s), 0) << client_->log_text();
  EXPECT_EQ(peer_.exit_status(), 0) << peer_.log();
  EXPECT_TRUE(peer_.record().ends_with("close 0 client is done\n")) << peer_.record();
}

// Closed while the worker still tries to connect: the process waits for the worker, which
// ends when the connection attempt times out, and exits 0.
TEST_F(WindowTest, ClosingTheWindowWhileConnectingWaitsForTheWorker) {
  start_client(9);  // the discard port: nobody answers QUIC there
  ASSERT_EQ(run_process(X_CLOSE_REQUEST,
                        {"x_close_request", window_},
                        {"DISPLAY=" + std::string(std::getenv("DISPLAY"))})
                .exit_status,
            0);
  EXPECT_FALSE(client_->wait_for(2s).has_value()) << "ended before its worker";
  EXPECT_EQ(client_->wait_for(60s), 0) << client_->log_text();
  EXPECT_EQ(client_->log_text(), "EA011: Failed to connect to server.\n");
}

// A wrong final digest: the window ends its loop on Failed, the process exits 0 and the cache
// asks for a full scan next time.
TEST_F(WindowTest, AFailedRunEndsTheWindowAndAsksForAFullScan) {
  peer_.script("expect any\nsend 06640a000000\nwait-close\n");
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  start_client();
  EXPECT_EQ(client_->wait_for(20s), 0) << client_->log_text();
  EXPECT_THAT(client_->log_text(),
              ::testing::HasSubstr("EA035: Patching complete, but final hash does not match!!! "
                                   "This is a bug.\n"));
  const std::string cache = read_file(dir_.path() / "cache-home" / "lumbrake" / "cache.toml");
  EXPECT_THAT(cache, ::testing::HasSubstr("need_fullscan = true\n"));
}

}  // namespace
}  // namespace lumbrake
