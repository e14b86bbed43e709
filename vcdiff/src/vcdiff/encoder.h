// encode: a VCDIFF delta (RFC 3284) that rebuilds `target` from `source`.
//
// The target is cut into windows of at most `window_size` bytes; every window takes the whole
// source as its segment, so a block found anywhere in the source can be copied wherever it
// lands in the target. Matches come from a rolling-hash index of the source (SourceIndex), from
// the source just after the previous copy (what follows a small edit), and from earlier in the
// same target window (with LZMA only repeats longer than LZMA's own longest match: shorter ones
// cost less as literals that it compresses); each is extended greedily in both directions, and
// gives way to a longer one that starts a byte later. Runs of one byte become RUN instructions.
// Every window carries the Adler-32 checksum of its target, is coded with the default code table,
// and has its sections compressed with the chosen secondary compressor where that pays
// (SectionCompressor: with LZMA the instruction and address sections of all windows go on in one
// stream per kind, the data sections are streams of their own, which a decoder can inflate side by
// side).
//
// Memory: besides source and target, the source index (two 4-byte buckets a source byte, at
// most 256 MiB), the sections of three windows (the last two are compressed, on a second
// thread as well, while the next one is matched) and liblzma's encoders.
//
// The deltas decode with decode(); with Secondary::None they are plain RFC 3284 with xdelta3's
// checksum extension, which `xdelta3 -d` reads too.
//
// Thread safety: a pure function; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "vcdiff/format.h"
#include "vcdiff/secondary.h"

namespace lumbrake::vcdiff {

struct EncodeOptions {
  Secondary secondary = Secondary::Lzma;
  // Target bytes per window, 1 to kMaxWindowSize.
  std::size_t window_size = kMaxWindowSize;
};

// Fails only for a window size out of range or a source of 4 GiB or more.
Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> source,
                                         std::span<const std::uint8_t> target,
                                         const EncodeOptions& options = {});

}  // namespace lumbrake::vcdiff
