// Runs a program to completion with exactly the given arguments and environment and
// collects its exit status and both output streams. For tests of the real binaries.
#pragma once

#include <string>
#include <vector>

namespace lumbrake::test_support {

struct ProcessResult {
  int exit_status = -1;  // -1 when the process ended by a signal
  std::string out;
  std::string err;
};

// `argv[0]` is passed as given (it need not be the path); stdin is /dev/null.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment);

}  // namespace lumbrake::test_support
