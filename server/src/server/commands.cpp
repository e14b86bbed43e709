#include "server/commands.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace lumbrake::server {

Status write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return ErrorChain::from_errno(errno).context("failed to write to standard output");
  }
  return {};
}

void log_line(const std::string& text) { fmt::print(stderr, "lumbrake-server: {}\n", text); }

int report_failure(const ErrorChain& error) {
  fmt::print(stderr, "lumbrake-server: {}\n", error.to_string());
  return 1;
}

int report_usage(const ErrorChain& error, std::string_view command, std::string_view arguments) {
  fmt::print(stderr, "lumbrake-server: {}\nusage: lumbrake-server {} {}\n", error.to_string(),
             command, arguments);
  return kUsageStatus;
}

}  // namespace lumbrake::server
