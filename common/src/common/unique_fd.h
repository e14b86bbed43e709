// UniqueFd: sole owner of a POSIX file descriptor, closed when the owner goes out of scope,
// so that every path out of a function releases it.
//
// Thread safety: a plain value; owned by one thread at a time, neither copied nor moved.
#pragma once

#include "common/result.h"

namespace lumbrake {

class UniqueFd {
 public:
  // Takes `fd`; a negative value (a failed open) owns nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }

  // Closes now and reports the error of close(2), which can carry a failed write.
  Status close();

 private:
  int fd_;
};

}  // namespace lumbrake
