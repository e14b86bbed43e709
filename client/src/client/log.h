// The client's standard-error output: every line or report goes out in one write, so lines
// from different threads never interleave.
#pragma once

#include <string_view>

namespace lumbrake::client {

void write_stderr(std::string_view text);

}  // namespace lumbrake::client
