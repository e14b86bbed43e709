// impair_relay: the ImpairRelay (impair_relay.h) as a program, for benchmark scripts.
//
//   impair_relay --server ADDRESS:PORT [--listen ADDRESS:PORT] [--up LIST] [--down LIST]
//                [--seed N] [--rebind-after-ms N] [--rebind-after-bytes N]
//                [--port-file FILE] [--stats FILE]
//
// LIST is the text form of parse_impairments(), e.g.
// "delay=20ms,jitter=1ms,loss=0.5%,burst=4,reorder=1%,duplicate=1%,rate=100mbit,queue=1000".
// Every option may also be written --NAME=VALUE.
//
// Once its sockets are bound it prints the listen port, one line, to standard output, or writes
// it to FILE with --port-file (written aside and renamed, so the file is complete once it is
// there); a script can start it with port 0 and wait for that. SIGUSR1 rebinds the upstream
// port, as do --rebind-after-ms and --rebind-after-bytes (bytes forwarded to the server), once
// each; every rebind is logged on standard error as "impair_relay: upstream port OLD -> NEW".
// SIGINT or SIGTERM stops it: it writes its figures in format_stats()'s "KEY VALUE" lines to
// standard error, or to FILE with --stats, and exits 0.
//
// Exit status: 0 when stopped by a signal, 1 when it could not start or write its files, 2 for
// bad options.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/asio.h"
#include "common/result.h"
#include "impair_relay/impair_relay.h"

namespace {

using namespace lumbrake;
using test_support::ImpairRelay;

constexpr std::string_view kUsage =
    "usage: impair_relay --server ADDRESS:PORT [--listen ADDRESS:PORT] [--up LIST] [--down LIST]\n"
    "                    [--seed N] [--rebind-after-ms N] [--rebind-after-bytes N]\n"
    "                    [--port-file FILE] [--stats FILE]\n"
    "\n"
    "Relays UDP between one client (to --listen, default 127.0.0.1:0) and --server, impairing\n"
    "each direction: --up (client to server) and --down (server to client) take a comma list of\n"
    "  delay=TIME jitter=TIME loss=PCT burst=N burst-enter=PCT duplicate=PCT\n"
    "  rate=RATE queue=N reorder=PCT reorder-gap=TIME\n"
    "TIME: 20ms, 500us, 1s; PCT: 0.5%; RATE: 100mbit (bit, kbit, mbit, gbit).\n"
    "burst=N alone makes the loss come in bursts of N datagrams on average.\n"
    "Prints the listen port (or writes it to --port-file); SIGUSR1 changes the upstream port;\n"
    "SIGINT or SIGTERM stops and writes the figures to standard error (or --stats).\n";

struct Options {
  test_support::RelayOptions relay;
  std::optional<std::filesystem::path> port_file;
  std::optional<std::filesystem::path> stats_file;
  bool help = false;
};

Result<std::uint64_t> parse_count(std::string_view option, std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return ErrorChain::message(fmt::format("{} {}: expected a whole number", option, text));
  }
  return value;
}

Result<Options> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  options.relay.listen = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  bool server_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inline_value;
    if (const std::size_t equals = name.find('='); name.starts_with("--") && equals != name.npos) {
      inline_value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    static constexpr std::string_view kTakingValues[] = {"--listen",
                                                         "--server",
                                                         "--up",
                                                         "--down",
                                                         "--seed",
                                                         "--rebind-after-ms",
                                                         "--rebind-after-bytes",
                                                         "--port-file",
                                                         "--stats"};
    if (std::find(std::begin(kTakingValues), std::end(kTakingValues), name) ==
        std::end(kTakingValues)) {
      return ErrorChain::message(fmt::format("unknown option {}", args[i]));
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return ErrorChain::message(fmt::format("{} needs a value", name));
    }
    if (name == "--listen") {
      LB_ASSIGN_OR_RETURN(options.relay.listen,
                          test_support::parse_endpoint(value).context("--listen"));
    } else if (name == "--server") {
      LB_ASSIGN_OR_RETURN(options.relay.server,
                          test_support::parse_endpoint(value).context("--server"));
      server_given = true;
    } else if (name == "--up") {
      LB_ASSIGN_OR_RETURN(options.relay.up, test_support::parse_impairments(value).context("--up"));
    } else if (name == "--down") {
      LB_ASSIGN_OR_RETURN(options.relay.down,
                          test_support::parse_impairments(value).context("--down"));
    } else if (name == "--seed") {
      LB_ASSIGN_OR_RETURN(options.relay.seed, parse_count(name, value));
    } else if (name == "--rebind-after-ms") {
      LB_ASSIGN_OR_RETURN(const std::uint64_t ms, parse_count(name, value));
      options.relay.rebind_after = std::chrono::milliseconds(ms);
    } else if (name == "--rebind-after-bytes") {
      LB_ASSIGN_OR_RETURN(options.relay.rebind_after_up_bytes, parse_count(name, value));
    } else if (name == "--port-file") {
      options.port_file = std::filesystem::path(value);
    } else {  // --stats
      options.stats_file = std::filesystem::path(value);
    }
  }
  if (!server_given && !options.help) return ErrorChain::message("--server is required");
  if (options.port_file && options.port_file->empty()) {
    return ErrorChain::message("--port-file needs a file name");
  }
  if (options.stats_file && options.stats_file->empty()) {
    return ErrorChain::message("--stats needs a file name");
  }
  return options;
}

Status write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return ErrorChain::message(fmt::format("cannot write {}", path.string()));
  return {};
}

// The port file appears whole: written aside, then renamed into place.
Status write_port_file(const std::filesystem::path& path, std::uint16_t port) {
  std::filesystem::path aside = path;
  aside += ".new";
  LB_TRY(write_text(aside, fmt::format("{}\n", port)));
  std::error_code ec;
  std::filesystem::rename(aside, path, ec);
  if (ec) return ErrorChain::from_system(ec).context(fmt::format("cannot write {}", path.string()));
  return {};
}

int run(Options options) {
  asio::io_context io{1};
  // Before the relay starts, so that no signal meant for it finds the default action.
  asio::error_code ec;
  asio::signal_set stop_signals(io);
  asio::signal_set rebind_signal(io);
  stop_signals.add(SIGINT, ec);
  if (!ec) stop_signals.add(SIGTERM, ec);
  if (!ec) rebind_signal.add(SIGUSR1, ec);
  if (ec) {
    fmt::print(stderr, "impair_relay: cannot handle signals: {}\n", ec.message());
    return 1;
  }

  options.relay.on_rebind = [](std::uint16_t old_port, std::uint16_t new_port) {
    fmt::print(stderr, "impair_relay: upstream port {} -> {}\n", old_port, new_port);
    std::fflush(stderr);
  };
  auto started = ImpairRelay::start(options.relay);
  if (!started) {
    fmt::print(stderr, "{}", started.error().exit_report());
    return 1;
  }
  ImpairRelay relay = std::move(started).value();

  if (options.port_file) {
    auto written = write_port_file(*options.port_file, relay.listen_port());
    if (!written) {
      fmt::print(stderr, "{}", written.error().exit_report());
      return 1;
    }
  } else {
    fmt::print("{}\n", relay.listen_port());
    std::fflush(stdout);
  }

  stop_signals.async_wait([&](const asio::error_code& error, int) {
    if (!error) io.stop();
  });
  std::function<void()> wait_for_rebind = [&] {
    rebind_signal.async_wait([&](const asio::error_code& error, int) {
      if (error) return;
      auto rebound = relay.rebind();  // logged by on_rebind
      if (!rebound) {
        fmt::print(stderr, "impair_relay: the upstream port stays: {}\n",
                   rebound.error().to_string());
      }
      wait_for_rebind();
    });
  };
  wait_for_rebind();
  io.run();

  relay.stop();
  const std::string figures = test_support::format_stats(relay.stats());
  if (options.stats_file) {
    auto written = write_text(*options.stats_file, figures);
    if (!written) {
      fmt::print(stderr, "{}", written.error().exit_report());
      return 1;
    }
  } else {
    fmt::print(stderr, "{}", figures);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) {
    fmt::print(stderr, "impair_relay: {}\nRun impair_relay --help for the options.\n",
               options.error().to_string());
    return 2;
  }
  if (options->help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  return run(std::move(options).value());
}
