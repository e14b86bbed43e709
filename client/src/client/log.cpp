#include "client/log.h"

#include <unistd.h>

#include <cerrno>

namespace lumbrake::client {

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to report it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace lumbrake::client
