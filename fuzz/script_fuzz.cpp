// Feeds arbitrary text to the script parser of `lumbrake-server script`: it must refuse or
// accept every input without crashing, and number the steps it accepts by increasing lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto script = lumbrake::server::script::parse_script(text);
  if (!script) return 0;
  std::size_t previous = 0;
  for (const auto& step : *script) {
    if (step.line <= previous) __builtin_trap();
    previous = step.line;
  }
  return 0;
}
