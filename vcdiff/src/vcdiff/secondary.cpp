#include "vcdiff/secondary.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "vcdiff/format.h"

namespace lumbrake::vcdiff {

namespace {

// The LZMA decoder's memory limit: a dictionary as large as the largest window, plus the
// decoder's own state.
constexpr std::uint64_t kLzmaMemoryLimit = kMaxWindowSize + (std::uint64_t{1} << 20);

constexpr std::array<std::uint8_t, 6> kXzMagic = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// The buffers of one decompression step; the inflaters advance them.
struct Buffers {
  const std::uint8_t* in;
  std::size_t in_len;
  std::uint8_t* out;
  std::size_t out_len;
};

enum class Step { More, End, Corrupt, OutOfMemory };

bool is_xz(std::span<const std::uint8_t> stream) {
  return stream.size() >= kXzMagic.size() &&
         std::equal(kXzMagic.begin(), kXzMagic.end(), stream.begin());
}

}  // namespace

// liblzma's decoder for the .lzma or the .xz container.
class LzmaInflater {
 public:
  static constexpr std::string_view kName = "LZMA";

  explicit LzmaInflater(bool xz) {
    const lzma_ret ret = xz ? lzma_stream_decoder(&stream_, kLzmaMemoryLimit, 0)
                            : lzma_alone_decoder(&stream_, kLzmaMemoryLimit);
    ready_ = ret == LZMA_OK;
  }
  ~LzmaInflater() { lzma_end(&stream_); }
  LzmaInflater(const LzmaInflater&) = delete;
  LzmaInflater& operator=(const LzmaInflater&) = delete;

  Step run(Buffers& b) {
    if (!ready_) return Step::OutOfMemory;
    stream_.next_in = b.in;
    stream_.avail_in = b.in_len;
    stream_.next_out = b.out;
    stream_.avail_out = b.out_len;
    const lzma_ret ret = lzma_code(&stream_, LZMA_RUN);
    b = {stream_.next_in, stream_.avail_in, stream_.next_out, stream_.avail_out};
    switch (ret) {
      case LZMA_STREAM_END:
        return Step::End;
      case LZMA_OK:
      case LZMA_BUF_ERROR:
        return Step::More;
      case LZMA_MEM_ERROR:
      case LZMA_MEMLIMIT_ERROR:
        return Step::OutOfMemory;
      default:
        return Step::Corrupt;
    }
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ready_ = false;
};

namespace {

// zlib's decoder for an RFC 1950 stream.
class ZlibInflater {
 public:
  static constexpr std::string_view kName = "zlib";

  ZlibInflater() { ready_ = inflateInit(&stream_) == Z_OK; }
  ~ZlibInflater() {
    if (ready_) inflateEnd(&stream_);
  }
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  Step run(Buffers& b) {
    if (!ready_) return Step::OutOfMemory;
    // zlib counts in unsigned int: larger buffers go through in several steps.
    const auto in_len = static_cast<uInt>(std::min<std::size_t>(b.in_len, UINT_MAX));
    const auto out_len = static_cast<uInt>(std::min<std::size_t>(b.out_len, UINT_MAX));
    stream_.next_in = const_cast<Bytef*>(b.in);  // zlib's API is not const-correct
    stream_.avail_in = in_len;
    stream_.next_out = b.out;
    stream_.avail_out = out_len;
    const int ret = inflate(&stream_, Z_NO_FLUSH);
    b.in = stream_.next_in;
    b.in_len -= in_len - stream_.avail_in;
    b.out = stream_.next_out;
    b.out_len -= out_len - stream_.avail_out;
    switch (ret) {
      case Z_STREAM_END:
        return Step::End;
      case Z_OK:
      case Z_BUF_ERROR:
        return Step::More;
      case Z_MEM_ERROR:
        return Step::OutOfMemory;
      default:
        return Step::Corrupt;
    }
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// Inflates `stream` into exactly `expected` bytes: one byte more, or fewer, is an error. A
// stream that has produced every announced byte from all of its input is complete even when its
// container has not ended: xdelta3 leaves its .xz streams without the index and footer.
template <typename Inflater>
Result<std::vector<std::uint8_t>> inflate_exactly(Inflater& inflater,
                                                  std::span<const std::uint8_t> stream,
                                                  std::size_t expected, bool& ended) {
  constexpr std::string_view name = Inflater::kName;
  ended = false;
  std::vector<std::uint8_t> out(expected);
  std::uint8_t spill = 0;
  Buffers b{stream.data(), stream.size(), out.data(), out.size()};
  bool full = false;
  for (;;) {
    if (b.out_len == 0 && !full) {
      // Every announced byte is there: from now on the stream may only end.
      b.out = &spill;
      b.out_len = 1;
      full = true;
    }
    const Buffers before = b;
    const Step step = inflater.run(b);
    if (full && b.out_len == 0) {
      return ErrorChain::message(
          fmt::format("the {} stream inflates past its announced {} bytes", name, expected));
    }
    if (step == Step::Corrupt)
      return ErrorChain::message(fmt::format("the {} stream is corrupt", name));
    if (step == Step::OutOfMemory) {
      return ErrorChain::message(
          fmt::format("the {} stream needs more memory than a window may use", name));
    }
    if (step == Step::End) {
      if (!full && b.out_len != 0) {
        return ErrorChain::message(
            fmt::format("the {} stream inflates to {} bytes, not the announced {}", name,
                        expected - b.out_len, expected));
      }
      if (b.in_len != 0) {
        return ErrorChain::message(
            fmt::format("{} bytes follow the end of the {} stream", b.in_len, name));
      }
      ended = true;
      return out;
    }
    if (b.in_len == before.in_len && b.out_len == before.out_len) {
      if (full && b.in_len == 0) return out;
      return ErrorChain::message(fmt::format("the {} stream is truncated", name));
    }
  }
}

// Shannon entropy of the byte values of `bytes`, in bits per byte.
double byte_entropy(std::span<const std::uint8_t> bytes) {
  std::array<std::size_t, 256> counts{};
  for (const std::uint8_t b : bytes) ++counts[b];
  double bits = 0;
  const auto total = static_cast<double>(bytes.size());
  for (const std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / total;
    bits -= p * std::log2(p);
  }
  return bits;
}

// Sections at least this long whose bytes look uniformly random are not worth compressing: the
// delta's own matching has already taken out their repeats.
constexpr std::size_t kEntropySampleMin = 1 << 16;
constexpr double kIncompressibleBits = 7.9;

// The dictionary of a .xz stream of instructions or addresses: what lies further back in
// earlier windows hardly repeats.
constexpr std::size_t kContinuedDictionary = std::size_t{4} << 20;

// Parts of a .xz stream shorter than this would not pay for the flush and the chunk header
// that end and start them.
constexpr std::size_t kMinPart = 64;

bool looks_random(std::span<const std::uint8_t> section) {
  return section.size() >= kEntropySampleMin && byte_entropy(section) > kIncompressibleBits;
}

// A compressed section: the decompressed length, then `stream`.
std::vector<std::uint8_t> with_length(std::size_t length, std::span<const std::uint8_t> stream) {
  std::vector<std::uint8_t> out;
  out.reserve(varint_size(length) + stream.size());
  put_varint(out, length);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

// The smallest dictionary of liblzma's that holds `size` bytes, at most one window.
std::uint32_t dictionary_for(std::size_t size) {
  std::uint32_t dict = LZMA_DICT_SIZE_MIN;
  while (dict < size && dict < kMaxWindowSize) dict <<= 1;
  return dict;
}

// liblzma's preset 6 with the literal settings of `kind` and a dictionary of `dict` bytes.
std::optional<lzma_options_lzma> lzma_options(SectionKind kind, std::uint32_t dict) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 6) != 0) return std::nullopt;
  options.dict_size = dict;
  if (kind != kDataSection) options.pb = 0;
  if (kind == kInstSection) options.lc = 4;
  return options;
}

std::optional<std::vector<std::uint8_t>> lzma_compress(std::span<const std::uint8_t> section) {
  const auto options = lzma_options(kDataSection, dictionary_for(section.size()));
  if (!options) return std::nullopt;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&stream, &*options) != LZMA_OK) return std::nullopt;
  std::vector<std::uint8_t> out(section.size() + section.size() / 8 + 64);
  stream.next_in = section.data();
  stream.avail_in = section.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
  const std::size_t written = out.size() - stream.avail_out;
  lzma_end(&stream);
  // A stream that does not fit the buffer would not have been smaller than the section.
  if (ret != LZMA_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::vector<std::uint8_t>> zlib_compress(std::span<const std::uint8_t> section) {
  uLongf written = compressBound(section.size());
  std::vector<std::uint8_t> out(written);
  if (compress2(out.data(), &written, section.data(), section.size(), Z_BEST_COMPRESSION) != Z_OK) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

}  // namespace

std::uint8_t compressor_id(Secondary secondary) {
  switch (secondary) {
    case Secondary::Lzma:
      return kCompressorLzma;
    case Secondary::Zlib:
      return kCompressorZlib;
    case Secondary::None:
      break;
  }
  return 0;
}

SectionInflater::SectionInflater(std::uint8_t compressor) : compressor_(compressor) {}

SectionInflater::~SectionInflater() = default;

Result<std::vector<std::uint8_t>> SectionInflater::inflate(std::span<const std::uint8_t> section,
                                                           std::size_t limit) {
  if (compressor_ != kCompressorLzma && compressor_ != kCompressorZlib) {
    return ErrorChain::message(
        fmt::format("secondary compressor {} is not supported", compressor_));
  }
  Reader reader(section);
  const auto length = reader.varint();
  if (!length) return ErrorChain::message("the decompressed length is truncated");
  if (*length > limit) {
    return ErrorChain::message(
        fmt::format("the decompressed length {} exceeds the limit of {} bytes", *length, limit));
  }
  const auto stream = section.subspan(reader.position());
  const auto expected = static_cast<std::size_t>(*length);
  bool ended = false;
  if (compressor_ == kCompressorZlib) {
    ZlibInflater zlib;
    return inflate_exactly(zlib, stream, expected, ended);
  }
  const bool xz = is_xz(stream);
  if (xz || !xz_) {
    auto inflater = std::make_unique<LzmaInflater>(xz);
    auto out = inflate_exactly(*inflater, stream, expected, ended);
    xz_ = xz && !ended && out ? std::move(inflater) : nullptr;
    return out;
  }
  auto out = inflate_exactly(*xz_, stream, expected, ended);
  if (ended || !out) xz_.reset();
  return out;
}

bool opens_xz_stream(std::span<const std::uint8_t> section) {
  Reader reader(section);
  return reader.varint() && is_xz(section.subspan(reader.position()));
}

std::optional<std::vector<std::uint8_t>> compress_section(Secondary secondary,
                                                          std::span<const std::uint8_t> section) {
  if (secondary == Secondary::None || section.empty() || looks_random(section)) return std::nullopt;
  const auto stream =
      secondary == Secondary::Lzma ? lzma_compress(section) : zlib_compress(section);
  if (!stream) return std::nullopt;
  auto out = with_length(section.size(), *stream);
  if (out.size() >= section.size()) return std::nullopt;
  return out;
}

// One .xz stream (LZMA2, no check) written part after part.
class XzPartWriter {
 public:
  explicit XzPartWriter(const lzma_options_lzma& options) : options_(options) {
    const std::array<lzma_filter, 2> filters = {
        {{LZMA_FILTER_LZMA2, &options_}, {LZMA_VLI_UNKNOWN, nullptr}}};
    ready_ = lzma_stream_encoder(&stream_, filters.data(), LZMA_CHECK_NONE) == LZMA_OK;
  }
  ~XzPartWriter() { lzma_end(&stream_); }
  XzPartWriter(const XzPartWriter&) = delete;
  XzPartWriter& operator=(const XzPartWriter&) = delete;

  // The next part, which holds `bytes` and ends with a flush (the first part also opens the
  // stream); nothing when liblzma fails, after which the stream cannot go on.
  std::optional<std::vector<std::uint8_t>> write(std::span<const std::uint8_t> bytes) {
    if (!ready_) return std::nullopt;
    std::vector<std::uint8_t> out(bytes.size() + bytes.size() / 16 + 256);
    std::size_t written = 0;
    stream_.next_in = bytes.data();
    stream_.avail_in = bytes.size();
    for (;;) {
      stream_.next_out = out.data() + written;
      stream_.avail_out = out.size() - written;
      const lzma_ret ret = lzma_code(&stream_, LZMA_SYNC_FLUSH);
      written = out.size() - stream_.avail_out;
      if (ret == LZMA_STREAM_END) break;  // the flush is complete
      if (ret != LZMA_OK) {
        ready_ = false;
        return std::nullopt;
      }
      if (stream_.avail_out == 0) out.resize(2 * out.size());
    }
    out.resize(written);
    return out;
  }

 private:
  lzma_options_lzma options_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ready_ = false;
};

SectionCompressor::SectionCompressor(Secondary secondary, SectionKind kind, std::size_t target_size)
    : secondary_(secondary),
      kind_(kind),
      target_size_(target_size),
      continued_(secondary == Secondary::Lzma && kind != kDataSection) {}

SectionCompressor::~SectionCompressor() = default;

std::optional<std::vector<std::uint8_t>> SectionCompressor::compress(
    std::span<const std::uint8_t> section) {
  if (!continued_) return compress_section(secondary_, section);
  if (failed_ || section.size() < kMinPart || looks_random(section)) return std::nullopt;
  if (!xz_) {
    const auto options =
        lzma_options(kind_, dictionary_for(std::min(target_size_, kContinuedDictionary)));
    if (!options) {
      failed_ = true;
      return std::nullopt;
    }
    xz_ = std::make_unique<XzPartWriter>(*options);
  }
  const auto part = xz_->write(section);
  if (!part) {
    failed_ = true;
    return std::nullopt;
  }
  return with_length(section.size(), *part);
}

std::uint64_t SectionCompressor::memory(Secondary secondary, SectionKind kind,
                                        std::size_t section_size, std::size_t target_size) {
  if (secondary == Secondary::None) return 0;
  // compressBound's margin and deflate's state at Z_BEST_COMPRESSION (window and hash chains of
  // 32 Ki entries each, 128 KiB apiece, and its buffers).
  if (secondary == Secondary::Zlib)
    return section_size + section_size / 1000 + (std::uint64_t{1} << 19);
  const bool continued = kind != kDataSection;
  const std::uint32_t dict =
      dictionary_for(continued ? std::min(target_size, kContinuedDictionary) : section_size);
  auto options = lzma_options(kind, dict);
  if (!options) return 0;
  const std::array<lzma_filter, 2> filters = {
      {{continued ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, &*options},
       {LZMA_VLI_UNKNOWN, nullptr}}};
  const std::uint64_t encoder = lzma_raw_encoder_memusage(filters.data());
  return (encoder == UINT64_MAX ? 0 : encoder) + section_size + section_size / 8 + 256;
}

}  // namespace lumbrake::vcdiff
