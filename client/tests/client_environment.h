// The environment that tests give the real lumbrake-client.
#pragma once

#include <string_view>

namespace lumbrake::client::test_support {

// No display: SDL is held to X11 and DISPLAY is left unset, so a start that gets as far as the
// window ends there with EA008. Without it SDL falls back to its offscreen driver, the window
// "opens" and the worker goes on to the patch server.
inline constexpr std::string_view kNoDisplay = "SDL_VIDEODRIVER=x11";

}  // namespace lumbrake::client::test_support
