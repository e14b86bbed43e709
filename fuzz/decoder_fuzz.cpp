// Decodes arbitrary payloads. Whatever decodes must encode again and decode to the same
// message; the decoder and encoder are reused across inputs, as a channel reuses them.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/encoding.h"
#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static lumbrake::MessageDecoder decoder;
  static lumbrake::MessageEncoder encoder;

  lumbrake::Result<lumbrake::Message> decoded = decoder.decode(std::span(data, size));
  if (!decoded) return 0;
  (void)lumbrake::render_diagnostic(*decoded);

  const auto encoded = encoder.encode(*decoded);
  const std::vector<std::uint8_t> bytes(encoded.begin(), encoded.end());
  lumbrake::Result<lumbrake::Message> again = decoder.decode(bytes);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
