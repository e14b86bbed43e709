// adler32: the Adler-32 checksum (RFC 1950 section 8.2) that every window of a delta carries
// over its target, computed 32 bytes at a step with AVX2 where the processor has it.
//
// Thread safety: a pure function; callable from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace lumbrake::vcdiff {

// The Adler-32 of `bytes` (1 for none).
std::uint32_t adler32(std::span<const std::uint8_t> bytes);

}  // namespace lumbrake::vcdiff
