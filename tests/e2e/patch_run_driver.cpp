// patch_run_driver CONFIGFILE: a patch run as the client's start-up will make it, with the test's
// scripted window (it presses P when the offer comes) in place of the real one. It reads the
// configuration, loads or creates the cache (XDG_CACHE_HOME), runs the worker, and prints each
// event on standard output as the window takes it. Tests stop it at chosen points.
#include <cstdio>

#include "client/config/cache.h"
#include "client/config/config.h"
#include "scripted_window.h"

int main(int argc, char** argv) {
  using namespace lumbrake;
  if (argc != 2) {
    std::fprintf(stderr, "usage: patch_run_driver CONFIGFILE\n");
    return 2;
  }
  auto config = client::read_config(argv[1]);
  if (!config) {
    std::fputs(config.error().exit_report().c_str(), stderr);
    return 1;
  }
  auto cache = client::load_or_create_cache();
  if (!cache) {
    std::fputs(cache.error().exit_report().c_str(), stderr);
    return 1;
  }
  test_support::WindowScript window;
  window.on_event = [](const client::FeedbackEvent& event) {
    std::printf("%s\n", test_support::describe(event).c_str());
    std::fflush(stdout);
  };
  test_support::run_with_window(*config, *cache, window);
  return 0;
}
