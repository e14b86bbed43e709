// Draws arbitrary text at arbitrary places and sizes into a small frame, as the window's status
// line shows what a patch run reports: whatever the input, only the frame's pixels are written.
// Input: x and y as 8 bytes each (little-endian), the size as the 4 bytes of a float, then the
// text (any bytes).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/window/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 20;
  if (size < kHeader) return 0;
  lumbrake::client::TextItem item;
  std::memcpy(&item.x, data, 8);
  std::memcpy(&item.y, data + 8, 8);
  std::memcpy(&item.size, data + 16, 4);
  item.text.assign(reinterpret_cast<const char*>(data + kHeader), size - kHeader);
  item.colour = 0xFFFFFF;
  item.background = 0x203040;
  // Exactly the frame's pixels, so that AddressSanitizer sees any write past them.
  std::vector<std::uint32_t> pixels(64 * 48);
  lumbrake::client::draw_text({pixels, 64, 48}, item);
  return 0;
}
