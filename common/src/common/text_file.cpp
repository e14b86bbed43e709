#include "common/text_file.h"

#include <cstdint>
#include <span>

#include "common/binary_file.h"
#include "common/utf8.h"

namespace lumbrake {

Result<std::string> read_utf8_file(const std::filesystem::path& path, std::uint64_t max_size) {
  LB_ASSIGN_OR_RETURN(std::string text, read_text_bytes(path, max_size));
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!is_valid_utf8(bytes)) return ErrorChain::message("stream did not contain valid UTF-8");
  return text;
}

Status write_whole_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  return write_binary_file(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace lumbrake
