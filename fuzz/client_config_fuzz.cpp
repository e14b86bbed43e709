// Feeds arbitrary bytes to the configuration decoder, as read_config would after its
// UTF-8 check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/config/config.h"
#include "client/utf8_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!lumbrake::client::is_utf8_text(text)) return 0;
  auto config = lumbrake::client::decode_config(text);
  if (config) {
    auto encoded = lumbrake::client::encode_config(*config);
    if (!encoded) __builtin_trap();
    auto again = lumbrake::client::decode_config(*encoded);
    if (!again || !(*again == *config)) __builtin_trap();
  }
  return 0;
}
