// The real lumbrake-client with its window on the two desktops it supports, against
// lumbrake-server: an X server of the test's own (Xvfb), and a Wayland compositor (weston with its
// X11 backend, in a window on such an X server), whose output also runs at scale 2. What the
// window shows (screenshots read at known pixels), P and clicks sent as a user would (xdotool
// through XTEST; weston hands its X11 input to the focused Wayland window), closing the window,
// and how the process ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/config/cache.h"
#include "client/config/config.h"
#include "common/scan.h"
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

// The desktops the client opens its window on. On a scaled Wayland output every window
// coordinate is two pixels, as on a HiDPI screen.
enum class Desktop { kX11, kWayland, kWaylandScaled };

void PrintTo(Desktop desktop, std::ostream* out) {
  switch (desktop) {
    case Desktop::kX11:
      *out << "X11";
      break;
    case Desktop::kWayland:
      *out << "Wayland";
      break;
    case Desktop::kWaylandScaled:
      *out << "WaylandScale2";
      break;
  }
}

std::string desktop_name(const ::testing::TestParamInfo<Desktop>& info) {
  return ::testing::PrintToString(info.param);
}

// This process's environment with `changes` applied in order: "NAME=value" sets NAME, a bare
// "NAME" removes it.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> words;
  for (char** entry = environ; *entry != nullptr; ++entry) words.emplace_back(*entry);
  for (const std::string& change : changes) {
    const std::string name = change.substr(0, change.find('='));
    std::erase_if(words, [&](const std::string& word) { return word.starts_with(name + "="); });
    if (change.find('=') != std::string::npos) words.push_back(change);
  }
  return words;
}

// Xvfb on a display number of its choosing. It never resets: by default it does whenever its
// last client leaves, and refuses connections meanwhile, so a client starting just as a
// screenshot or xdotool ends would find no display. Its screen is larger than the compositor's
// output at scale 2, so that the pointer can leave the output and enter it again.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& log)
      : xvfb_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten",
               "tcp", "-noreset"},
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
  }

  // ":N", or empty when Xvfb did not start.
  const std::string& name() const { return name_; }

  // Runs an X client (absolute path, then its arguments) on this display to its end.
  test_support::ProcessResult run(const std::string& program, std::vector<std::string> args) const {
    args.insert(args.begin(), fs::path(program).filename().string());
    return run_process(program, args, {"DISPLAY=" + name_});
  }

 private:
  ChildProcess xvfb_;
  std::string name_;
};

// weston, a Wayland compositor, on an X server: its output is an X window at the screen's origin,
// kWidth x kHeight window coordinates of `scale` x `scale` pixels each, and the X server's
// keyboard and pointer are its seat. It gets a runtime directory of its own. Its desktop is one
// flat colour, without panel, screen lock or animations, so every other pixel of the output
// belongs to a client's window or to the pointer's sprite.
class Compositor {
 public:
  static constexpr const char* kProgram = "/usr/bin/weston";
  static constexpr const char* kSocket = "wayland-lumbrake-test";
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 480;
  static constexpr std::uint32_t kDesktopColour = 0xFF00FF;

  Compositor(const fs::path& dir, const std::string& x_display, int scale)
      : scale_(scale),
        runtime_dir_(make_runtime_dir(dir / "runtime")),
        weston_(
            {kProgram, "--backend=x11-backend.so", "--socket=" + std::string(kSocket),
             "--width=" + std::to_string(kWidth), "--height=" + std::to_string(kHeight),
             "--scale=" + std::to_string(scale),
             "--config=" + write_config(dir / "weston.ini").string()},
            dir / "weston.log",
            environment_with({"DISPLAY=" + x_display, "XDG_RUNTIME_DIR=" + runtime_dir_.string(),
                              "WAYLAND_DISPLAY", "WAYLAND_SOCKET"})) {}

  // Waits (up to 10 s) for the socket that clients connect to.
  bool wait_for_socket() {
    for (int tries = 0; tries < 500; ++tries) {
      if (fs::exists(runtime_dir_ / kSocket)) return true;
      if (weston_.wait_for(20ms)) return false;
    }
    return false;
  }

  // What a Wayland client needs to find this compositor.
  std::vector<std::string> client_environment() const {
    return {"DISPLAY", "WAYLAND_DISPLAY=" + std::string(kSocket),
            "XDG_RUNTIME_DIR=" + runtime_dir_.string()};
  }

  std::string log_text() const { return weston_.log_text(); }

  // Pixels per window coordinate, across and down.
  int scale() const { return scale_; }

 private:
  static fs::path make_runtime_dir(const fs::path& path) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    return path;
  }

  static fs::path write_config(const fs::path& path) {
    write_file(path,
               "[core]\n"
               "idle-time=0\n"
               "[shell]\n"
               "background-color=0xffff00ff\n"
               "panel-position=none\n"
               "locking=false\n"
               "animation=none\n"
               "close-animation=none\n"
               "startup-animation=none\n"
               "focus-animation=none\n");
    return path;
  }

  int scale_;
  fs::path runtime_dir_;
  ChildProcess weston_;
};

// A picture of a window as 0x00RRGGBB pixels, one per window coordinate, and where it lies in
// the X window it was taken from (in that window's pixels).
struct Screenshot {
  int width = 0;
  int height = 0;
  int left = 0;
  int top = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// A binary PPM of depth 8 as ImageMagick writes it; empty when `bytes` is not one.
Screenshot from_ppm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  int width = 0;
  int height = 0;
  int maximum = 0;
  in >> magic >> width >> height >> maximum;
  in.get();  // the one blank after the header
  const auto offset = static_cast<std::size_t>(in.tellg());
  Screenshot shot;
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  if (!in || magic != "P6" || maximum != 255 || width <= 0 || height <= 0 ||
      bytes.size() - offset != size) {
    return shot;
  }
  shot.width = width;
  shot.height = height;
  for (std::size_t i = offset; i < bytes.size(); i += 3) {
    shot.pixels.push_back(static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16 |
                          static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8 |
                          static_cast<std::uint8_t>(bytes[i + 2]));
  }
  return shot;
}

// While nothing needs it, the pointer is parked on the compositor's output's last pixel, where
// weston's desktop shell never puts a window (it places each at random, but at least one pixel
// short of the output's right and bottom edges). The sprite covers part of the corner there; a
// window that reaches into that corner still shows its whole width and height above and left
// of it.
constexpr int kSpriteCorner = 16;  // pixels across and down that the parked sprite may cover

// The window on a picture of the compositor's whole output: the smallest rectangle that holds
// every pixel not of the desktop's colour, the parked pointer's sprite aside, taken at one pixel
// per window coordinate (every `scale`-th pixel across and down). Empty when the output shows
// no window.
Screenshot window_on_output(const Screenshot& output, int scale) {
  int x0 = output.width;
  int y0 = output.height;
  int x1 = -1;
  int y1 = -1;
  for (int y = 0; y < output.height; ++y) {
    for (int x = 0; x < output.width; ++x) {
      const bool under_sprite =
          x >= output.width - kSpriteCorner && y >= output.height - kSpriteCorner;
      if (under_sprite || output.at(x, y) == Compositor::kDesktopColour) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  Screenshot window;
  if (x1 < 0) return window;
  window.width = (x1 - x0 + 1) / scale;
  window.height = (y1 - y0 + 1) / scale;
  window.left = x0;
  window.top = y0;
  for (int y = 0; y < window.height; ++y) {
    for (int x = 0; x < window.width; ++x) {
      window.pixels.push_back(output.at(x0 + x * scale, y0 + y * scale));
    }
  }
  return window;
}

class WindowTest : public ::testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << read_file(dir_.path() / "xvfb.log");
    if (GetParam() != Desktop::kX11) {
      if (!fs::exists(Compositor::kProgram)) GTEST_SKIP() << "weston is not installed";
      ASSERT_NO_FATAL_FAILURE(start_compositor());
    }
    write_file(release_ / "bin" / "game", std::string(300'000, 'g'));
    write_file(release_ / "readme.txt", "hello\n");
  }

  void start_compositor() {
    compositor_.emplace(dir_.path(), display_.name(),
                        GetParam() == Desktop::kWaylandScaled ? 2 : 1);
    ASSERT_TRUE(compositor_->wait_for_socket()) << compositor_->log_text();
    // The output's X window takes the keys and the pointer for the compositor.
    for (int tries = 0; tries < 250 && output_window_.empty(); ++tries) {
      output_window_ = search_x_window({"--class", "^Weston Compositor$"});
      if (output_window_.empty()) std::this_thread::sleep_for(40ms);
    }
    ASSERT_FALSE(output_window_.empty()) << compositor_->log_text();
    // The X focus goes to the output now, long before the first key. weston reads which keys
    // are down when its window gains the focus, and a key pressed while it does so counts as
    // already held, its press never reaching the client; later focus requests change nothing.
    ASSERT_EQ(xdotool({"windowfocus", "--sync", output_window_}).exit_status, 0);
    const int scale = compositor_->scale();
    // Ready once the shell has painted its desktop with the pointer parked in the corner. weston
    // takes the pointer's position from the X window's enter events only and follows motions
    // by their distance from there, so the pointer comes into the output from outside it, anew
    // on every try: a pointer that never entered (at scale 2 the output can start under it) or
    // that entered before weston took input stays where weston first put it, at the origin.
    bool desktop_shown = false;
    for (int tries = 0; tries < 250 && !desktop_shown; ++tries) {
      for (const int beyond : {16, 0}) {
        ASSERT_EQ(xdotool({"mousemove", "--window", output_window_,
                           std::to_string(Compositor::kWidth * scale - 1 + beyond),
                           std::to_string(Compositor::kHeight * scale - 1 + beyond)})
                      .exit_status,
                  0);
      }
      const Screenshot output = grab_x_window();
      desktop_shown = !output.pixels.empty() &&
                      output.at(output.width - 1, 0) == Compositor::kDesktopColour &&
                      window_on_output(output, scale).pixels.empty();
      if (!desktop_shown) std::this_thread::sleep_for(40ms);
    }
    ASSERT_TRUE(desktop_shown) << compositor_->log_text();
  }

  // The first X window that xdotool's search `terms` find now, or empty.
  std::string search_x_window(std::vector<std::string> terms) const {
    terms.insert(terms.begin(), "search");
    const auto found = xdotool(std::move(terms));
    return found.exit_status == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
  }

  // The X window that input is sent to and pictures are taken of: on X11 the client's window,
  // looked up by its title each time because SDL replaces it with a new one when it first gets
  // the window's surface; on Wayland the compositor's output.
  std::string x_window() const {
    return GetParam() == Desktop::kX11 ? search_x_window({"--name", "^Lumbrake Client$"})
                                       : output_window_;
  }

  // Starts lumbrake-client -n on a configuration that reaches the peer (or `port`), and waits
  // for its window.
  void start_client(std::optional<std::uint16_t> port = std::nullopt) {
    client::LauncherConfig config{peer_.client_config(), install_, "https://example.invalid/x"};
    if (port) config.net_config.server_port = *port;
    ASSERT_TRUE(client::write_config(dir_.path() / "client.toml", config));
    std::vector<std::string> environment = {"XDG_CACHE_HOME=" + cache_home().string()};
    if (GetParam() == Desktop::kX11) {
      environment.insert(environment.end(), {"DISPLAY=" + display_.name(), "WAYLAND_DISPLAY"});
    } else {
      const auto wayland = compositor_->client_environment();
      environment.insert(environment.end(), wayland.begin(), wayland.end());
    }
    client_.emplace(std::vector<std::string>{LUMBRAKE_BIN_DIR "/lumbrake-client", "-n", "-c",
                                             (dir_.path() / "client.toml").string()},
                    dir_.path() / "client.log", environment_with(environment));
    // A run that fails at once may end before its window could be seen.
    bool shown = false;
    for (int tries = 0; tries < 250 && !shown && !client_->wait_for(0ms); ++tries) {
      shown = !grab().pixels.empty();
      if (!shown) std::this_thread::sleep_for(40ms);
    }
    ASSERT_TRUE(shown || client_->wait_for(0ms)) << client_->log_text();
  }

  fs::path cache_home() const { return dir_.path() / "cache-home"; }

  test_support::ProcessResult xdotool(std::vector<std::string> args) const {
    return display_.run("/usr/bin/xdotool", std::move(args));
  }

  Screenshot grab_x_window() const {
    const std::string window = x_window();
    if (window.empty()) return {};
    // import asks for a window to be clicked, with the X server grabbed, when the one it is
    // given has gone in the meantime: that wait is cut short.
    const fs::path file = dir_.path() / "grab.ppm";
    const auto grabbed =
        display_.run("/usr/bin/timeout", {"5", "/usr/bin/import", "-silent", "-window", window,
                                          "-depth", "8", "ppm:" + file.string()});
    return grabbed.exit_status == 0 ? from_ppm(read_file(file)) : Screenshot{};
  }

  // The client's window as the user sees it: on X11 the window itself, on Wayland the part of
  // the compositor's output it covers, one pixel per window coordinate. Empty when there is none.
  Screenshot grab() const {
    Screenshot shot = grab_x_window();
    return compositor_ ? window_on_output(shot, compositor_->scale()) : shot;
  }

  // Waits (up to 20 s) for a grab of the window at 480 x 320 of which `shows` holds.
  ::testing::AssertionResult wait_for_screen(
      const std::function<bool(const Screenshot&)>& shows) const {
    Screenshot shot;
    for (int tries = 0; tries < 100; ++tries) {
      shot = grab();
      if (shot.width == 480 && shot.height == 320 && shows(shot)) {
        return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(200ms);
    }
    auto failure = ::testing::AssertionFailure();
    failure << "the last grab was " << shot.width << "x" << shot.height;
    if (!shot.pixels.empty()) failure << std::hex << ", pixel (5, 5) 0x" << shot.at(5, 5);
    return failure;
  }

  // A frame before any offer: the white track on black, and no button.
  static bool shows_empty_track(const Screenshot& s) {
    return s.at(5, 5) == 0x000000 && s.at(30, 290) == 0xFFFFFF && s.at(449, 290) == 0xFFFFFF &&
           s.at(200, 215) == 0x000000;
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
    ASSERT_EQ(xdotool({"windowfocus", "--sync", x_window()}).exit_status, 0);
    ASSERT_EQ(xdotool(std::move(args)).exit_status, 0);
  }

  // A left click at (x, y) of the client's window, in window coordinates.
  void click_at(int x, int y) const {
    const Screenshot shot = grab();
    ASSERT_FALSE(shot.pixels.empty());
    const int scale = compositor_ ? compositor_->scale() : 1;
    // Up to the point from one pixel away, so that the last move makes a motion even where the
    // pointer already is, and a moment for the compositor to take it before the click.
    const std::string at_x = std::to_string(shot.left + x * scale);
    const std::string at_y = std::to_string(shot.top + y * scale);
    ASSERT_EQ(xdotool({"mousemove", "--window", x_window(),
                       std::to_string(shot.left + x * scale - 1), at_y, "mousemove", "--window",
                       x_window(), at_x, at_y, "sleep", "0.2", "click", "1"})
                  .exit_status,
              0);
  }

  TempDir dir_;
  VirtualDisplay display_{dir_.path() / "xvfb.log"};
  std::optional<Compositor> compositor_;  // on Wayland
  ServerPeer peer_;
  fs::path release_ = dir_.path() / "release";
  fs::path install_ = dir_.path() / "install";
  std::optional<ChildProcess> client_;
  std::string output_window_;  // on Wayland: the X window of the compositor's output
};

INSTANTIATE_TEST_SUITE_P(Desktops, WindowTest,
                         ::testing::Values(Desktop::kX11, Desktop::kWayland,
                                           Desktop::kWaylandScaled),
                         desktop_name);

TEST_P(WindowTest, OffersThePatchAndPStartsItThenClosesWhenDone) {
  peer_.serve(release_);
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  start_client();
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
TEST_P(WindowTest, PStartsThePatchAndTheBarFills) {
  peer_.script(
      "expect any\nsend 0106050607\nexpect 02\n"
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
TEST_P(WindowTest, ClicksCountStrictlyInsideTheButtonAndEscapeActsOnRelease) {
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

// A wrong final digest: the window ends its loop on Failed, the process exits 0 and the cache
// asks for a full scan next time.
TEST_P(WindowTest, AFailedRunEndsTheWindowAndAsksForAFullScan) {
  peer_.script("expect any\nsend 06640a000000\nwait-close\n");
  ASSERT_TRUE(peer_.listening()) << peer_.log();
  start_client();
  EXPECT_EQ(client_->wait_for(20s), 0) << client_->log_text();
  EXPECT_THAT(client_->log_text(),
              ::testing::HasSubstr("EA035: Patching complete, but final hash does not match!!! "
                                   "This is a bug.\n"));
  const std::string cache = read_file(cache_home() / "lumbrake" / "cache.toml");
  EXPECT_THAT(cache, ::testing::HasSubstr("need_fullscan = true\n"));
}

// A close request, as a window manager's close button sends it. X11 only: weston's desktop shell
// has no way to ask a client's window to close, and SDL draws no close button of its own there
// without a libdecor plugin.
using CloseRequestTest = WindowTest;

INSTANTIATE_TEST_SUITE_P(Desktops, CloseRequestTest, ::testing::Values(Desktop::kX11),
                         desktop_name);

// Closed while the worker still tries to connect: the process waits for the worker, which
// ends when the connection attempt times out, and exits 0.
TEST_P(CloseRequestTest, ClosingTheWindowWhileConnectingWaitsForTheWorker) {
  start_client(9);  // the discard port: nobody answers QUIC there
  ASSERT_TRUE(wait_for_screen(shows_empty_track)) << client_->log_text();
  ASSERT_EQ(display_.run(X_CLOSE_REQUEST, {x_window()}).exit_status, 0);
  EXPECT_FALSE(client_->wait_for(2s).has_value()) << "ended before its worker";
  EXPECT_EQ(client_->wait_for(60s), 0) << client_->log_text();
  EXPECT_EQ(client_->log_text(), "EA011: Failed to connect to server.\n");
}

}  // namespace
}  // namespace lumbrake
