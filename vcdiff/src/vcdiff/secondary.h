// Secondary compression of a delta's sections: LZMA (compressor id 2) and zlib (id 3).
//
// A compressed section is a varint of its decompressed length followed by the compressed
// stream. For id 2 the stream is either in the .lzma (LZMA-alone) container or a part of a .xz
// stream that goes on from window to window, as xdelta3 writes it (the encoder writes both, see
// SectionCompressor); id 3 is a zlib (RFC 1950) stream.
//
// Thread safety: the free functions have no shared state and are callable from any thread;
// one thread at a time per SectionInflater, and per SectionCompressor unless it says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "vcdiff/format.h"

namespace lumbrake::vcdiff {

// Which secondary compressor the encoder applies to the sections of every window.
enum class Secondary { Lzma, Zlib, None };

// The compressor identifier written in the header for `secondary` (None has none: 0).
std::uint8_t compressor_id(Secondary secondary);

class LzmaInflater;

// Decompresses the sections of one kind (data, instructions or addresses) of a delta, window
// after window. A section in the .xz container may go on in the next window's section of the
// same kind: xdelta3 keeps one .xz stream per kind across windows and starts each window's
// part where the last one stopped. Any other section is a stream of its own.
//
// inflate() returns the decompressed content of `section`. It fails when the header's
// compressor id is not LZMA or zlib, when the announced length exceeds `limit`, when the stream
// is corrupt or truncated, or when it inflates to more or fewer bytes than announced; it never
// produces more than the announced length.
class SectionInflater {
 public:
  explicit SectionInflater(std::uint8_t compressor);
  ~SectionInflater();
  SectionInflater(const SectionInflater&) = delete;
  SectionInflater& operator=(const SectionInflater&) = delete;

  Result<std::vector<std::uint8_t>> inflate(std::span<const std::uint8_t> section,
                                            std::size_t limit);

 private:
  std::uint8_t compressor_;
  std::unique_ptr<LzmaInflater> xz_;  // the .xz stream the next section may continue
};

// Whether `section` (its length and then its stream) begins a .xz stream, which the sections of
// its kind in the next windows may continue.
bool opens_xz_stream(std::span<const std::uint8_t> section);

// `section` compressed as a stream of its own (.lzma for LZMA), as SectionInflater reads it, or
// nothing when that would not be smaller than the section itself (or `secondary` is None).
std::optional<std::vector<std::uint8_t>> compress_section(Secondary secondary,
                                                          std::span<const std::uint8_t> section);

class XzPartWriter;

// Compresses the sections of one kind (format.h's SectionKind), window after window.
//
// With LZMA, data sections are streams of their own, compress_section's, so that a decoder can
// inflate the data of several windows at once. Instruction and address sections are the parts
// of one .xz stream per kind, as xdelta3 writes them: the dictionary and the model go on from
// window to window instead of starting again, which is most of the size of a small section.
// Each part ends with a flush, so that it inflates from the parts before it; the stream is
// never closed. Neither kind is aligned to anything: their literals are coded without position
// bits (pb = 0), and an instruction's byte by the whole byte before it (lc = 4). With zlib every
// section is a stream of its own.
class SectionCompressor {
 public:
  // `target_size`: the length of the whole target, which bounds the dictionary of a .xz stream.
  SectionCompressor(Secondary secondary, SectionKind kind, std::size_t target_size);
  ~SectionCompressor();
  SectionCompressor(const SectionCompressor&) = delete;
  SectionCompressor& operator=(const SectionCompressor&) = delete;

  // `section` compressed (its length, then its stream or part), or nothing when it is to stay
  // as it is: too short or too random to be worth it, or a stream of its own that is not
  // smaller. A part of a .xz stream, once written, is kept whatever its size: the parts after
  // it go on from it (liblzma keeps the cost of an incompressible part to a few bytes).
  std::optional<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> section);

  // Whether each section goes on from the one before: compress() then takes them one at a time
  // and in order. Otherwise calls may run on several threads at once.
  bool continues() const { return continued_; }

  // About the most memory a compressor of these arguments takes to compress one section of up to
  // `section_size` bytes besides the section itself: the encoder of liblzma or zlib (kept from
  // one section to the next when the sections continue one stream) and the compressed copy.
  static std::uint64_t memory(Secondary secondary, SectionKind kind, std::size_t section_size,
                              std::size_t target_size);

 private:
  Secondary secondary_;
  SectionKind kind_;
  std::size_t target_size_;
  bool continued_;                    // the sections are parts of one .xz stream
  std::unique_ptr<XzPartWriter> xz_;  // that stream, from its first part on
  bool failed_ = false;               // liblzma failed: the stream has no further parts
};

}  // namespace lumbrake::vcdiff
