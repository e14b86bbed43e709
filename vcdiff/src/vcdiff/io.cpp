#include "vcdiff/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/error.h"

namespace lumbrake::vcdiff {

Status MemoryReader::read_at(std::uint64_t position, std::span<std::uint8_t> out) {
  if (position > bytes_.size() || out.size() > bytes_.size() - position) {
    return ErrorChain::message(fmt::format("a read of {} bytes at {} lies outside the {} bytes",
                                           out.size(), position, bytes_.size()));
  }
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + position, out.size());
  return {};
}

Status VectorWriter::write(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return {};
}

Status FileReader::read_at(std::uint64_t position, std::span<std::uint8_t> out) {
  if (position > size_ || out.size() > size_ - position) {
    return ErrorChain::message(
        fmt::format("a read of {} bytes at {} lies outside the {} bytes of {}", out.size(),
                    position, size_, path_.string()));
  }
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t got =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(position + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error("cannot read", path_, errno);
    if (got == 0) {
      return ErrorChain::message(fmt::format("{} ended at {} bytes, before the {} it had",
                                             path_.string(), position + done, size_));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Status FileWriter::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd_, bytes.data(), std::min(bytes.size(), kWriteCall));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return os_error("cannot write", path_, errno);
    bytes = bytes.subspan(static_cast<std::size_t>(put));
    written_ += static_cast<std::uint64_t>(put);
  }
  return {};
}

}  // namespace lumbrake::vcdiff
