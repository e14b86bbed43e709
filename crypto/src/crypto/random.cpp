#include "crypto/random.h"

#include <sys/random.h>

#include <cerrno>

namespace lumbrake::crypto {

Result<void> fill_os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{ErrorKind::RandomFailure, "failed to get random bytes"};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace lumbrake::crypto
