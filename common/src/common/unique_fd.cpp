#include "common/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace lumbrake {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status UniqueFd::close() {
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return ErrorChain::from_errno(errno);
  return {};
}

}  // namespace lumbrake
