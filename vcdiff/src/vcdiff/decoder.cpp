#include "vcdiff/decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "vcdiff/adler32.h"
#include "vcdiff/format.h"
#include "vcdiff/parallel.h"
#include "vcdiff/secondary.h"

namespace lumbrake::vcdiff {

namespace {

// What is wrong, without the "VCDIFF: window N: " prefix that decode() puts in front.
using Fault = std::string;
template <typename T>
using Checked = lumbrake::Result<T, Fault>;

struct Header {
  std::uint8_t compressor = 0;  // 0: no secondary compression
};

Checked<Header> read_header(Reader& in) {
  const auto magic = in.take(kMagic.size());
  if (!magic || !std::equal(kMagic.begin(), kMagic.end() - 1, magic->begin())) {
    return Fault("not a VCDIFF delta (bad magic)");
  }
  if ((*magic)[3] != kMagic[3]) return fmt::format("unsupported version {}", (*magic)[3]);
  const auto indicator = in.byte();
  if (!indicator) return Fault("the header is truncated");
  if ((*indicator & ~(kHeaderDecompress | kHeaderCodeTable | kHeaderAppHeader)) != 0) {
    return fmt::format("unknown header indicator bits 0x{:02x}", *indicator);
  }
  Header header;
  if ((*indicator & kHeaderDecompress) != 0) {
    const auto id = in.byte();
    if (!id) return Fault("the header is truncated");
    if (*id == kCompressorDjw) return Fault("secondary compressor 1 (DJW) is not supported");
    if (*id != kCompressorLzma && *id != kCompressorZlib) {
      return fmt::format("secondary compressor {} is not supported", *id);
    }
    header.compressor = *id;
  }
  if ((*indicator & kHeaderCodeTable) != 0) {
    return Fault("custom code tables (VCD_CODETABLE) are not supported");
  }
  if ((*indicator & kHeaderAppHeader) != 0) {
    const auto length = in.varint();
    if (!length || !in.take(*length)) return Fault("the application header is truncated");
  }
  return header;
}

constexpr std::array<std::string_view, kSectionKinds> kSectionNames = {"data", "instruction",
                                                                       "address"};

// The bytes of one section: a slice of the delta, or what the job `inflating` decompressed.
struct Section {
  std::span<const std::uint8_t> bytes;
  std::vector<std::uint8_t> storage;
  JobQueue::Job inflating;
  Checked<void> inflated;  // the outcome of `inflating`, once it is done
};

// One window as the delta lays it out, its lengths checked.
struct Window {
  std::span<const std::uint8_t> segment;
  std::size_t target_size = 0;
  std::uint8_t compressed = 0;  // Delta_Indicator
  std::optional<std::uint32_t> checksum;
  std::array<Section, kSectionKinds> sections;
};

// `decoded`: the target bytes before this window.
Checked<Window> read_window(const Header& header, std::span<const std::uint8_t> source, Reader& in,
                            std::uint64_t decoded, std::uint64_t max_target_size) {
  Window w;
  const std::uint8_t indicator = *in.byte();
  if ((indicator & ~(kWindowSource | kWindowTarget | kWindowChecksum)) != 0) {
    return fmt::format("unknown window indicator bits 0x{:02x}", indicator);
  }
  if ((indicator & kWindowTarget) != 0) return Fault("VCD_TARGET windows are not supported");
  if ((indicator & kWindowSource) != 0) {
    const auto length = in.varint();
    const auto position = length ? in.varint() : std::nullopt;
    if (!position) return Fault("the source segment is truncated");
    if (*position > source.size() || *length > source.size() - *position) {
      return fmt::format("the source segment of {} bytes at {} lies outside the {} byte source",
                         *length, *position, source.size());
    }
    w.segment =
        source.subspan(static_cast<std::size_t>(*position), static_cast<std::size_t>(*length));
  }
  const auto delta_length = in.varint();
  if (!delta_length) return Fault("the delta length is truncated");
  const auto delta = in.take(*delta_length);
  if (!delta) {
    return fmt::format("the delta length {} exceeds the {} bytes left", *delta_length,
                       in.remaining());
  }

  Reader body(*delta);
  const auto target_length = body.varint();
  if (!target_length) return Fault("the target length is truncated");
  if (*target_length > kMaxWindowSize) {
    return fmt::format("the target window of {} bytes exceeds the limit of {} bytes",
                       *target_length, kMaxWindowSize);
  }
  if (*target_length > max_target_size - decoded) {
    return fmt::format("the target would exceed the limit of {} bytes", max_target_size);
  }
  w.target_size = static_cast<std::size_t>(*target_length);
  const auto delta_indicator = body.byte();
  if (!delta_indicator) return Fault("the delta indicator is truncated");
  if ((*delta_indicator & ~(kDataCompressed | kInstCompressed | kAddrCompressed)) != 0) {
    return fmt::format("unknown delta indicator bits 0x{:02x}", *delta_indicator);
  }
  if (*delta_indicator != 0 && header.compressor == 0) {
    return Fault("compressed sections in a delta without a secondary compressor");
  }
  w.compressed = *delta_indicator;
  std::array<std::uint64_t, kSectionKinds> lengths{};
  for (std::uint64_t& length : lengths) {
    const auto value = body.varint();
    if (!value) return Fault("the section lengths are truncated");
    length = *value;
  }
  if ((indicator & kWindowChecksum) != 0) {
    const auto bytes = body.take(4);
    if (!bytes) return Fault("the checksum is truncated");
    w.checksum = std::uint32_t{(*bytes)[0]} << 24 | std::uint32_t{(*bytes)[1]} << 16 |
                 std::uint32_t{(*bytes)[2]} << 8 | std::uint32_t{(*bytes)[3]};
  }
  // Each length is below 2^63, so the sum cannot wrap.
  if (lengths[kDataSection] + lengths[kInstSection] + lengths[kAddrSection] != body.remaining()) {
    return fmt::format(
        "the section lengths {} + {} + {} do not add up to the {} bytes of the delta",
        lengths[kDataSection], lengths[kInstSection], lengths[kAddrSection], body.remaining());
  }
  for (std::size_t kind = 0; kind < kSectionKinds; ++kind)
    w.sections[kind].bytes = *body.take(lengths[kind]);
  return w;
}

// Runs the instructions of one window into `out`, which has the announced target length.
class InstructionRunner {
 public:
  InstructionRunner(const Window& w, std::span<std::uint8_t> out)
      : segment_(w.segment),
        out_(out),
        data_(w.sections[kDataSection].bytes),
        inst_(w.sections[kInstSection].bytes),
        addr_(w.sections[kAddrSection].bytes) {
    cache_.reset();
  }

  Checked<void> run() {
    const CodeTable& table = default_code_table();
    while (!inst_.empty()) {
      const Code& code = table[*inst_.byte()];
      if (!execute(code.first) || !execute(code.second)) return std::move(fault_);
    }
    if (produced_ != out_.size()) {
      return fmt::format("the instructions decode {} bytes, the window announces {}", produced_,
                         out_.size());
    }
    if (!data_.empty())
      return fmt::format("{} bytes left over in the data section", data_.remaining());
    if (!addr_.empty()) {
      return fmt::format("{} bytes left over in the address section", addr_.remaining());
    }
    return {};
  }

 private:
  // Each step returns false once it has put what is wrong in fault_.
  bool fail(Fault fault) {
    fault_ = std::move(fault);
    return false;
  }

  bool execute(const CodeHalf& half) {
    if (half.op == Op::Noop) return true;
    std::uint64_t size = half.size;
    if (size == 0) {
      const auto explicit_size = inst_.varint();
      if (!explicit_size) return fail("the instruction section is truncated");
      size = *explicit_size;
    }
    if (size > out_.size() - produced_) {
      return fail(fmt::format("an instruction of {} bytes at {} overruns the {} byte target window",
                              size, produced_, out_.size()));
    }
    const auto n = static_cast<std::size_t>(size);
    std::uint8_t* dest = out_.data() + produced_;
    switch (half.op) {
      case Op::Add: {
        const std::size_t data_room = data_.remaining();
        const auto bytes = data_.take(n);
        if (!bytes) return fail("the data section is too short");
        copy_bytes(dest, bytes->data(), n, data_room);
        break;
      }
      case Op::Run: {
        const auto byte = data_.byte();
        if (!byte) return fail("the data section is too short");
        if (n > 0) std::memset(dest, *byte, n);
        break;
      }
      case Op::Copy:
        if (!copy(half.mode, n, dest)) return false;
        break;
      case Op::Noop:
        break;
    }
    produced_ += n;
    return true;
  }

  // Copies `n` bytes to `dest` (in the target window) from `src`, which has `src_room` readable
  // bytes and does not overlap the 16 bytes at `dest`. Short copies move 16 bytes at once when
  // both sides have room: the bytes past `n` are written over by the instructions that follow.
  void copy_bytes(std::uint8_t* dest, const std::uint8_t* src, std::size_t n,
                  std::size_t src_room) {
    // An empty window or section has no memory to point at: both pointers may be null.
    if (n == 0) return;
    constexpr std::size_t kBlock = 16;
    if (n <= kBlock && src_room >= kBlock && out_.size() - produced_ >= kBlock) {
      std::uint8_t block[kBlock];
      std::memcpy(block, src, kBlock);
      std::memcpy(dest, block, kBlock);
    } else {
      std::memcpy(dest, src, n);
    }
  }

  bool copy(std::uint8_t mode, std::size_t n, std::uint8_t* dest) {
    const std::uint64_t here = segment_.size() + produced_;
    std::uint64_t from = 0;
    if (!read_address(mode, here, from)) return false;
    if (from < segment_.size()) {
      const std::size_t room = segment_.size() - static_cast<std::size_t>(from);
      if (n > room) {
        return fail(
            fmt::format("a copy of {} bytes at {} crosses the end of the {} byte source segment", n,
                        from, segment_.size()));
      }
      copy_bytes(dest, segment_.data() + from, n, room);
      return true;
    }
    // From the target decoded so far. The copy may overlap the bytes it writes, which then repeat
    // with the period `distance`: once the first period is written, each pass copies all that is
    // written so far (whole periods) after it, so the passes double in length.
    const auto distance = static_cast<std::size_t>(here - from);
    if (distance >= n) {
      copy_bytes(dest, dest - distance, n, distance);
      return true;
    }
    std::memcpy(dest, dest - distance, distance);
    for (std::size_t done = distance; done < n;) {
      const std::size_t chunk = std::min(n - done, done);
      std::memcpy(dest + done, dest, chunk);
      done += chunk;
    }
    return true;
  }

  bool read_address(std::uint8_t mode, std::uint64_t here, std::uint64_t& address) {
    if (mode >= kFirstSameMode) {
      const auto index = addr_.byte();
      if (!index) return fail("the address section is too short");
      address = cache_.same((mode - kFirstSameMode) * 256u + *index);
    } else {
      const auto value = addr_.varint();
      if (!value) return fail("the address section is too short");
      if (mode == kModeSelf) {
        address = *value;
      } else if (mode == kModeHere) {
        if (*value > here)
          return fail(fmt::format("a copy reaches {} bytes before the start", *value - here));
        address = here - *value;
      } else {
        address = cache_.near(mode - kFirstNearMode) + *value;
      }
    }
    if (address >= here) {
      return fail(
          fmt::format("a copy address {} is not before the current position {}", address, here));
    }
    cache_.update(address);
    return true;
  }

  std::span<const std::uint8_t> segment_;
  std::span<std::uint8_t> out_;
  std::size_t produced_ = 0;
  Reader data_;
  Reader inst_;
  Reader addr_;
  AddressCache cache_;
  Fault fault_;
};

// Runs the instructions of a window whose sections are inflated into `out` and checks what they
// made.
Checked<void> run_window(const Window& w, std::span<std::uint8_t> out) {
  if (auto ran = InstructionRunner(w, out).run(); !ran) return ran;
  if (w.checksum && adler32(out) != *w.checksum) return Fault("checksum mismatch");
  return {};
}

// At most this many windows are read and inflated at a time, the one whose instructions run
// included. Each holds at most its target length of data and kMaxWindowSize bytes each of
// instructions and addresses.
constexpr std::size_t kWindowsInFlight = 3;

// Reads the windows of a delta ahead of the one being run and inflates their compressed
// sections on a job queue, at most kWindowsInFlight windows at a time.
//
// Most sections are streams of their own and inflate in any order. A section that opens a .xz
// stream, and every later one of its kind, may continue the stream before it: those go through
// their kind's one inflater, each job after the one before.
class WindowPipeline {
 public:
  WindowPipeline(const Header& header, std::span<const std::uint8_t> source, Reader& in,
                 std::uint64_t max_target_size)
      : header_(header),
        source_(source),
        in_(in),
        max_target_size_(max_target_size),
        lanes_{Lane(header.compressor), Lane(header.compressor), Lane(header.compressor)},
        queue_(helpers_for(in.remaining())) {}

  // The next window with its sections inflated, or what is wrong with it; nothing after the
  // last window. The window stays valid until the next call.
  std::optional<Checked<Window*>> next() {
    // The window returned last is done with: its jobs were waited for.
    if (!ahead_.empty()) ahead_.pop_front();
    fill();
    if (ahead_.empty()) return std::nullopt;
    Checked<Window>& front = ahead_.front();
    if (!front) return Checked<Window*>(front.error());
    Window& w = *front;
    for (std::size_t kind = 0; kind < kSectionKinds; ++kind) {
      if ((w.compressed & kCompressedBits[kind]) != 0) queue_.wait(w.sections[kind].inflating);
    }
    for (std::size_t kind = 0; kind < kSectionKinds; ++kind) {
      const Checked<void>& inflated = w.sections[kind].inflated;
      if (!inflated)
        return Checked<Window*>(
            fmt::format("{} section: {}", kSectionNames[kind], inflated.error()));
    }
    return Checked<Window*>(&w);
  }

 private:
  // Reads windows until kWindowsInFlight are ahead, the delta ends or a window is malformed.
  void fill() {
    while (ahead_.size() < kWindowsInFlight && !in_.empty() && (ahead_.empty() || ahead_.back())) {
      ahead_.push_back(read_window(header_, source_, in_, decoded_, max_target_size_));
      if (!ahead_.back()) return;
      decoded_ += ahead_.back()->target_size;
      start_inflating(*ahead_.back());
    }
  }

  void start_inflating(Window& w) {
    for (std::size_t kind = 0; kind < kSectionKinds; ++kind) {
      if ((w.compressed & kCompressedBits[kind]) == 0) continue;
      Section& section = w.sections[kind];
      const std::size_t limit = kind == kDataSection ? w.target_size : kMaxWindowSize;
      Lane& lane = lanes_[kind];
      lane.open =
          lane.open || (header_.compressor == kCompressorLzma && opens_xz_stream(section.bytes));
      if (lane.open) {
        section.inflating.chain = kind;
        section.inflating.task = [&section, &lane, limit] {
          section.inflated = inflate(lane.inflater, section, limit);
        };
      } else {
        section.inflating.task = [&section, compressor = header_.compressor, limit] {
          SectionInflater own(compressor);
          section.inflated = inflate(own, section, limit);
        };
      }
      queue_.post(section.inflating);
    }
  }

  static Checked<void> inflate(SectionInflater& inflater, Section& section, std::size_t limit) {
    auto inflated = inflater.inflate(section.bytes, limit);
    if (!inflated) return inflated.error().to_string();
    section.storage = std::move(inflated).value();
    section.bytes = section.storage;
    return {};
  }

  struct Lane {
    explicit Lane(std::uint8_t compressor) : inflater(compressor) {}
    SectionInflater inflater;
    bool open = false;  // a .xz stream has begun in this kind: its sections are one chain of jobs
  };

  const Header& header_;
  std::span<const std::uint8_t> source_;
  Reader& in_;
  std::uint64_t max_target_size_;
  std::uint64_t decoded_ = 0;  // the target bytes of the windows read so far
  std::deque<Checked<Window>> ahead_;
  std::array<Lane, kSectionKinds> lanes_;
  // Last, so that it stops its helpers before the windows and lanes they use go.
  JobQueue queue_;
};

// The sum of the target lengths that the windows announce, at most `cap`: a first estimate
// of the target's size, from the window headers alone (the first malformed one ends it).
std::size_t announced_target_size(Reader in, std::size_t cap) {
  std::uint64_t total = 0;
  while (total < cap && !in.empty()) {
    const std::uint8_t indicator = *in.byte();
    if ((indicator & (kWindowSource | kWindowTarget)) != 0 && (!in.varint() || !in.varint())) break;
    const auto delta_length = in.varint();
    const auto delta = delta_length ? in.take(*delta_length) : std::nullopt;
    const auto target_length = delta ? Reader(*delta).varint() : std::nullopt;
    if (!target_length || *target_length > kMaxWindowSize) break;
    total += *target_length;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(total, cap));
}

}  // namespace

template <typename Bytes>
Result<Bytes> decode(std::span<const std::uint8_t> source, std::span<const std::uint8_t> delta,
                     const DecodeOptions& options) {
  Reader in(delta);
  const auto header = read_header(in);
  if (!header) return ErrorChain::message("VCDIFF: " + header.error());
  Bytes target;
  const std::size_t announced = announced_target_size(in, source.size() + kMaxWindowSize);
  reserve_for_writing(target, announced);
  WindowPipeline windows(*header, source, in, options.max_target_size);
  for (std::size_t index = 0;; ++index) {
    auto next = windows.next();
    if (!next) return target;
    const auto failure = [index](const Fault& fault) {
      return ErrorChain::message(fmt::format("VCDIFF: window {}: {}", index, fault));
    };
    if (!*next) return failure(next->error());
    const Window& w = *next->value();
    const std::size_t start = target.size();
    target.resize(start + w.target_size);
    if (auto ran = run_window(w, std::span(target).subspan(start)); !ran)
      return failure(ran.error());
  }
}

template Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t>,
                                                  std::span<const std::uint8_t>,
                                                  const DecodeOptions&);
template Result<KeptBytes> decode(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                  const DecodeOptions&);

}  // namespace lumbrake::vcdiff
