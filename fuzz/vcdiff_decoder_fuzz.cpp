// Decodes arbitrary deltas against arbitrary sources. Whatever decodes must encode again (no
// secondary compression) and decode back to the same target.
//
// Input: two bytes, little-endian, give the source length (cut to what follows); then the
// source; the rest is the delta.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vcdiff/decoder.h"
#include "vcdiff/encoder.h"

namespace {

// Small enough that one input never costs more than a few megabytes.
constexpr std::uint64_t kMaxTarget = std::uint64_t{4} << 20;
// Targets up to this size are also encoded again.
constexpr std::size_t kMaxRoundTrip = std::size_t{64} << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span input(data, size);
  const std::size_t source_length = std::min<std::size_t>(input[0] | input[1] << 8, size - 2);
  const auto source = input.subspan(2, source_length);
  const auto delta = input.subspan(2 + source_length);

  const auto target = lumbrake::vcdiff::decode(source, delta, {.max_target_size = kMaxTarget});
  if (!target || target->size() > kMaxRoundTrip) return 0;
  const auto again =
      lumbrake::vcdiff::encode(source, *target, {.secondary = lumbrake::vcdiff::Secondary::None});
  if (!again) std::abort();
  const auto decoded = lumbrake::vcdiff::decode(source, *again);
  if (!decoded || *decoded != *target) std::abort();
  return 0;
}
