#include "common/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "common/binary_file.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace lumbrake {

ErrorChain file_too_large(const std::filesystem::path& path, std::uint64_t max_size) {
  return ErrorChain::message(fmt::format("{} is larger than {} bytes", path.string(), max_size));
}

Result<std::string> read_utf8_file(const std::filesystem::path& path, std::uint64_t max_size) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return ErrorChain::from_errno(errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorChain::from_errno(errno);
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > max_size - text.size()) {
      return file_too_large(path, max_size);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) return ErrorChain::message("stream did not contain valid UTF-8");
  return text;
}

Status write_whole_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  return write_binary_file(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace lumbrake
