// Decoder: rebuilds a target from its source (the old content) and a VCDIFF delta (RFC 3284),
// window by window as the delta arrives.
//
// What is accepted: the magic D6 C3 C4 with version 0; the default code table only (a header
// with VCD_CODETABLE is refused); an application header, which is skipped; secondary
// compression with LZMA (id 2, in the .lzma or the .xz container) or zlib (id 3), any other
// compressor id is refused; windows without a source segment or with VCD_SOURCE, whose segment
// must lie inside the source; VCD_TARGET windows are refused. Every window is checked before its
// target is written: target length at most kMaxWindowSize, delta length at most
// kMaxWindowDelta, section lengths adding up to the delta length, every instruction inside the
// target window, every COPY inside the source segment or the target window decoded so far,
// every section used up, the decoded length equal to the announced one and, when the window
// carries one, the Adler-32 checksum. Sizes and positions are 64-bit.
//
// The delta comes in pieces of any size (add), and each window's target goes to the writer as
// soon as the window is checked; finish() tells the delta's end. A delta that fails half-way has
// had the targets of its earlier windows written: a caller that must not leave a partly patched
// file writes to a new file and keeps it only when finish() succeeds. Errors are one message
// naming the fault and, for window faults, the window (counted from 0):
// "VCDIFF: window 3: checksum mismatch".
//
// Memory, whatever the sizes of source and target: the bytes of at most kWindowsInFlight
// windows with their inflated sections (while the instructions of one window run, the sections
// of the next ones are inflated, on a second thread where the system has two cores), one target
// window, and the source blocks read for the segments (DecodeOptions). A source in memory is
// used where it lies.
//
// Thread safety: one thread at a time per Decoder; decode() is a pure function.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "vcdiff/io.h"

namespace lumbrake::vcdiff {

struct DecodeOptions {
  // The largest whole target accepted: a window that would take the target past it is refused
  // before it is decoded.
  std::uint64_t max_target_size = ~std::uint64_t{0};
  // A source that is not in memory is read in blocks of this many bytes, of which at most
  // source_blocks are kept (a window's copies mostly read the source in order).
  std::size_t source_block_size = std::size_t{1} << 20;
  std::size_t source_blocks = 32;
};

class Decoder {
 public:
  // The longest delta a window may have: three sections of a whole window each, and room for
  // what compression adds to data that does not compress.
  static constexpr std::uint64_t kMaxWindowDelta = (std::uint64_t{3} << 24) + (std::uint64_t{1} << 20);

  // `source` and `target` must outlive the decoder.
  Decoder(ByteReader& source, ByteWriter& target, const DecodeOptions& options = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Takes the next bytes of the delta; the windows they complete are decoded and written. After
  // an error every further call returns it again.
  Status add(std::span<const std::uint8_t> delta);
  // The delta has ended: decodes the windows still pending. An error when the delta ends inside
  // its header or a window.
  Status finish();
  // The bytes of target written so far.
  std::uint64_t target_size() const;
  // The delta's application header once it has been read, when it is at most
  // kKeptApplicationHeader bytes (a longer one is skipped unseen); empty otherwise.
  std::span<const std::uint8_t> application_header() const;
  static constexpr std::size_t kKeptApplicationHeader = 256;

 private:
  class State;
  std::unique_ptr<State> state_;
};

// The sum of the target lengths that the windows of the whole `delta` announce, from the window
// headers alone; nothing when the delta is malformed before its end.
std::optional<std::uint64_t> announced_target_size(std::span<const std::uint8_t> delta);

// The whole target of `delta` over `source`, both in memory.
Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> source,
                                         std::span<const std::uint8_t> delta,
                                         const DecodeOptions& options = {});

}  // namespace lumbrake::vcdiff
