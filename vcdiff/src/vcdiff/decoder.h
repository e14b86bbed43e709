// decode: rebuilds a target from its source (the old content) and a VCDIFF delta (RFC 3284).
//
// What is accepted: the magic D6 C3 C4 with version 0; the default code table only (a header
// with VCD_CODETABLE is refused); an application header, which is skipped; secondary
// compression with LZMA (id 2, in the .lzma or the .xz container) or zlib (id 3), any other
// compressor id is refused; windows without a source segment or with VCD_SOURCE, whose segment
// must lie inside `source`; VCD_TARGET windows are refused. Every window is checked before its
// target is used: target length at most kMaxWindowSize, section lengths adding up to the delta
// length, every instruction inside the target window, every COPY inside the source segment or
// the target decoded so far, every section used up, the decoded length equal to the announced
// one and, when the window carries one, the Adler-32 checksum.
//
// The whole delta is decoded into memory before anything is returned, so a caller that writes
// the result never writes a partly patched file. Errors are one message naming the fault and,
// for window faults, the window (counted from 0): "VCDIFF: window 3: checksum mismatch".
//
// Memory: the target decoded so far, which `max_target_size` bounds (the first estimate of its
// size reserves at most the source's size plus one window), and the decompressed sections of
// at most three windows (the data at most a window's target, the others at most 16 MiB each):
// while the instructions of one window run, the sections of the next two are inflated, on a
// second thread as well when the delta is large and the system has two cores.
//
// Thread safety: a pure function; callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/large_blocks.h"
#include "common/result.h"

namespace lumbrake::vcdiff {

struct DecodeOptions {
  // The largest whole target accepted: a window that would take the target past it is refused
  // before it is decoded.
  std::uint64_t max_target_size = std::uint64_t{1} << 32;
};

// The target as a std::vector, or as KeptBytes (common/large_blocks.h).
template <typename Bytes = std::vector<std::uint8_t>>
Result<Bytes> decode(std::span<const std::uint8_t> source, std::span<const std::uint8_t> delta,
                     const DecodeOptions& options = {});

}  // namespace lumbrake::vcdiff
