// Decodes arbitrary deltas against arbitrary sources. Whatever decodes must encode again (no
// secondary compression) and decode back to the same target. The delta fed to a Decoder in
// pieces, with the source read through small blocks, must give the same target or error.
//
// Input: two bytes, little-endian, give the source length (cut to what follows); then the
// source; the rest is the delta.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vcdiff/decoder.h"
#include "vcdiff/encoder.h"
#include "vcdiff/io.h"

namespace {

// Small enough that one input never costs more than a few megabytes.
constexpr std::uint64_t kMaxTarget = std::uint64_t{4} << 20;
// Targets up to this size are also encoded again.
constexpr std::size_t kMaxRoundTrip = std::size_t{64} << 10;

// A source in memory that the decoder must read through its blocks, as it reads a file.
class BlockSource final : public lumbrake::vcdiff::ByteReader {
 public:
  explicit BlockSource(std::span<const std::uint8_t> bytes) : memory_(bytes) {}
  std::uint64_t size() const override { return memory_.size(); }
  lumbrake::Status read_at(std::uint64_t position, std::span<std::uint8_t> out) override {
    return memory_.read_at(position, out);
  }

 private:
  lumbrake::vcdiff::MemoryReader memory_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span input(data, size);
  const std::size_t source_length = std::min<std::size_t>(input[0] | input[1] << 8, size - 2);
  const auto source = input.subspan(2, source_length);
  const auto delta = input.subspan(2 + source_length);

  const lumbrake::vcdiff::DecodeOptions options{
      .max_target_size = kMaxTarget, .source_block_size = 7 + source_length % 61, .source_blocks = 2};
  const auto target = lumbrake::vcdiff::decode(source, delta, options);

  BlockSource blocks(source);
  std::vector<std::uint8_t> streamed;
  lumbrake::vcdiff::VectorWriter writer(streamed);
  lumbrake::vcdiff::Decoder decoder(blocks, writer, options);
  const std::size_t piece = 1 + source_length % 97;
  lumbrake::Status fed;
  for (std::size_t at = 0; fed && at < delta.size(); at += piece) {
    fed = decoder.add(delta.subspan(at, std::min(piece, delta.size() - at)));
  }
  if (fed) fed = decoder.finish();
  if (fed.has_value() != target.has_value()) std::abort();
  if (!fed && fed.error().to_string() != target.error().to_string()) std::abort();
  if (fed && streamed != *target) std::abort();

  if (!target || target->size() > kMaxRoundTrip) return 0;
  const auto again =
      lumbrake::vcdiff::encode(source, *target, {.secondary = lumbrake::vcdiff::Secondary::None});
  if (!again) std::abort();
  const auto decoded = lumbrake::vcdiff::decode(source, *again);
  if (!decoded || *decoded != *target) std::abort();
  return 0;
}
