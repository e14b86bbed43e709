// Feeds arbitrary bytes to the cache decoder, as load_or_create_cache would after its
// UTF-8 check, and checks that whatever decodes survives a save/load round trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/config/cache.h"
#include "client/utf8_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!lumbrake::client::is_utf8_text(text)) return 0;
  auto cache = lumbrake::client::decode_cache(text);
  if (cache) {
    auto again = lumbrake::client::decode_cache(lumbrake::client::encode_cache(*cache));
    if (!again || !(*again == *cache)) __builtin_trap();
  }
  return 0;
}
