// Runs the real lumbrake-server (or another program) as the operator does, with a plain PATH.
#pragma once

#include <string>
#include <vector>

#include "test_support/process.h"

namespace lumbrake::server {

inline const std::vector<std::string> kTestEnvironment = {"PATH=/usr/bin:/bin"};

inline test_support::ProcessResult run_program(const std::string& path,
                                               const std::vector<std::string>& argv) {
  return test_support::run_process(path, argv, kTestEnvironment);
}

// lumbrake-server with `args`.
inline test_support::ProcessResult run_server(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"lumbrake-server"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(LUMBRAKE_BIN_DIR "/lumbrake-server", argv);
}

}  // namespace lumbrake::server
