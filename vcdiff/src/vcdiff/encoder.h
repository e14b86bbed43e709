// encode: a VCDIFF delta (RFC 3284) that rebuilds a target from a source, read from them a piece
// at a time and written out window after window, in memory bounded whatever their sizes.
//
// The target is cut into windows of at most `window_size` bytes. Each window has a segment of
// the source to copy from (VCD_SOURCE): a source of up to `source_window` bytes is every
// window's segment whole, so that a block found anywhere in it can be copied wherever it lands
// in the target. A larger source is held a window at a time, `source_window` bytes of whole
// pieces of `source_piece` bytes that move with the target: each target window's segment is the
// part of the source placed around where the target aligns with it (the diagonal of the last
// copy from the source), which follows a target that is the source with edits. A target window
// left more than half literal there is matched again where most of the source's anchors (a
// block every so many bytes of the whole source) in it point, which finds the target again
// after an insertion, a deletion or a move larger than the window.
//
// Matches come from an index of the source (SourceIndex for a whole source, WindowIndex for a
// moving one), from the source just after the previous copy (what follows a small edit), and
// from earlier in the same target window (with LZMA only repeats longer than LZMA's own longest
// match: shorter ones cost less as literals that it compresses); each is extended greedily in
// both directions, and gives way to a longer one that starts a byte later. Runs of one byte
// become RUN instructions. Every window carries the Adler-32 checksum of its target, is coded
// with the default code table, and has its sections compressed with the chosen secondary
// compressor where that pays (SectionCompressor: with LZMA the instruction and address sections
// of all windows go on in one stream per kind, the data sections are streams of their own, which
// a decoder can inflate side by side).
//
// Memory: the source held (whole, or one source window) and its index (for a whole source two
// 4-byte buckets a byte, at most 256 MiB; for a moving one a bucket every 16 bytes, and the
// anchors, about 2 MiB), one target window, the sections of three windows (the last two are
// compressed, on a second thread as well, while the next one is matched) and liblzma's encoders:
// encode_memory() adds them up. A source or target that the reader holds in memory is used where
// it is.
//
// The deltas decode with decode(); with Secondary::None they are plain RFC 3284 with xdelta3's
// checksum extension, which `xdelta3 -d` reads too.
//
// Thread safety: pure functions apart from the readers and the writer they are given; callable
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "vcdiff/format.h"
#include "vcdiff/io.h"
#include "vcdiff/secondary.h"
#include "vcdiff/tuning.h"

namespace lumbrake::vcdiff {

// The largest source window: a window's positions must fit the indexes' 32 bits with room to
// spare.
inline constexpr std::uint64_t kMaxSourceWindow = std::uint64_t{1} << 30;

struct EncodeOptions {
  Secondary secondary = Secondary::Lzma;
  // Target bytes per window, 1 to kMaxWindowSize.
  std::size_t window_size = kMaxWindowSize;
  // The most source bytes held and indexed at once, and so the largest source segment of a
  // window: 1 to kMaxSourceWindow. Sources up to this size are held whole.
  std::uint64_t source_window = tuning::kSourceWindow;
  // The pieces a larger source is read and indexed in, and the steps its window moves by: 1 to
  // source_window.
  std::uint64_t source_piece = tuning::kSourcePiece;
  // Whether the delta begins with an application header that gives the target's size
  // (format.h, target_size_header), for a decoder that can use it before the end.
  bool announce_target_size = false;
};

// Writes the delta from `source` to `target` to `out`. Fails for options out of range, or when
// a reader or the writer fails (then `out` has part of a delta).
Status encode(ByteReader& source, ByteReader& target, ByteWriter& out,
              const EncodeOptions& options = {});

// The delta from `source` to `target` in memory. Fails only for options out of range.
Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> source,
                                         std::span<const std::uint8_t> target,
                                         const EncodeOptions& options = {});

// About the most memory that encode() takes for a source and a target of these sizes read from
// files (besides what it is given: readers that hold their bytes in memory spare that), for a
// caller that weighs several encodes at once.
std::uint64_t encode_memory(std::uint64_t source_size, std::uint64_t target_size,
                            const EncodeOptions& options = {});

}  // namespace lumbrake::vcdiff
