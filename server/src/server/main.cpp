// lumbrake-server: the entry point. Picks the command named by the first argument and runs it.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "server/commands.h"

namespace {

using lumbrake::server::CommandArgs;
using lumbrake::server::kUsageStatus;

struct Command {
  std::string_view name;
  std::string_view arguments;  // as shown in the usage text
  std::string_view summary;
  std::size_t min_args;
  std::size_t max_args;
  int (*run)(CommandArgs);
};

constexpr Command kCommands[] = {
    {"manifest", "DIR", "print the manifest of DIR and its digest", 1, 1,
     lumbrake::server::run_manifest},
    {"keygen", "KEYFILE", "write a new server key and print its client configuration line", 1, 1,
     lumbrake::server::run_keygen},
    {"client-id", "CONFIGFILE", "print a client configuration's public key for the allow-list", 1,
     1, lumbrake::server::run_client_id},
    {"sign", "KEYFILE BUILD", "write BUILD.sig, the server key's signature of a client build", 2, 2,
     lumbrake::server::run_sign},
    {"delta", "[--secondary lzma|zlib|none] OLD NEW OUT",
     "write the VCDIFF delta that turns OLD into NEW", 3, 5, lumbrake::server::run_delta},
    {"patch", "OLD DELTA OUT", "apply a VCDIFF delta to OLD", 3, 3,
     lumbrake::server::run_apply_delta},
    {"serve", lumbrake::server::kServeArguments, "publish a release directory to clients", 4, 64,
     lumbrake::server::run_serve},
    // The options may be given in either form (--key K, --key=K), so the count is only a bound.
    {"script", lumbrake::server::kScriptArguments, "play a test script to the first client", 1, 16,
     lumbrake::server::run_script},
};

void print_usage(std::FILE* to) {
  fmt::print(to, "Usage: lumbrake-server <command> [arguments]\n\nCommands:\n");
  for (const Command& c : kCommands) {
    const std::string call = fmt::format("{} {}", c.name, c.arguments);
    if (call.size() <= 20) {
      fmt::print(to, "  {:<20} {}\n", call, c.summary);
    } else {
      fmt::print(to, "  {}\n  {:<20} {}\n", call, "", c.summary);
    }
  }
  fmt::print(to, "  {:<20} {}\n", "help", "print this text");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    print_usage(stderr);
    return kUsageStatus;
  }
  const std::string_view name = args.front();
  if (name == "help" || name == "-h" || name == "--help") {
    print_usage(stdout);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.name != name) continue;
    const CommandArgs rest = CommandArgs(args).subspan(1);
    if (rest.size() < c.min_args || rest.size() > c.max_args) {
      fmt::print(stderr, "lumbrake-server: {} expects {}\n", c.name, c.arguments);
      print_usage(stderr);
      return kUsageStatus;
    }
    return c.run(rest);
  }
  fmt::print(stderr, "lumbrake-server: unknown command '{}'\n", name);
  print_usage(stderr);
  return kUsageStatus;
}
