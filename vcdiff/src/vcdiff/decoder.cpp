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

// What is wrong, without the "VCDIFF: window N: " prefix that the decoder puts in front.
using Fault = std::string;
template <typename T>
using Checked = lumbrake::Result<T, Fault>;
// A part of the delta parsed from the bytes at hand; nothing while more bytes are needed.
template <typename T>
using Parsed = std::optional<Checked<T>>;

struct Header {
  std::uint8_t compressor = 0;  // 0: no secondary compression
  std::size_t length = 0;       // its bytes before the application header
  std::uint64_t app_header = 0; // the application header's bytes, skipped
};

// The header at the start of `bytes`; `ended`: no more bytes will come.
Parsed<Header> parse_header(std::span<const std::uint8_t> bytes, bool ended) {
  const auto more = [ended](std::string_view truncated) -> Parsed<Header> {
    if (ended) return Checked<Header>(Fault(truncated));
    return std::nullopt;
  };
  Reader in(bytes);
  const std::size_t magic_bytes = std::min(bytes.size(), kMagic.size() - 1);
  if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(magic_bytes),
                  kMagic.begin())) {
    return Checked<Header>(Fault("not a VCDIFF delta (bad magic)"));
  }
  const auto magic = in.take(kMagic.size());
  if (!magic) return more("not a VCDIFF delta (bad magic)");
  if ((*magic)[3] != kMagic[3]) return Checked<Header>(fmt::format("unsupported version {}", (*magic)[3]));
  const auto indicator = in.byte();
  if (!indicator) return more("the header is truncated");
  if ((*indicator & ~(kHeaderDecompress | kHeaderCodeTable | kHeaderAppHeader)) != 0) {
    return Checked<Header>(fmt::format("unknown header indicator bits 0x{:02x}", *indicator));
  }
  Header header;
  if ((*indicator & kHeaderDecompress) != 0) {
    const auto id = in.byte();
    if (!id) return more("the header is truncated");
    if (*id == kCompressorDjw) {
      return Checked<Header>(Fault("secondary compressor 1 (DJW) is not supported"));
    }
    if (*id != kCompressorLzma && *id != kCompressorZlib) {
      return Checked<Header>(fmt::format("secondary compressor {} is not supported", *id));
    }
    header.compressor = *id;
  }
  if ((*indicator & kHeaderCodeTable) != 0) {
    return Checked<Header>(Fault("custom code tables (VCD_CODETABLE) are not supported"));
  }
  if ((*indicator & kHeaderAppHeader) != 0) {
    const auto length = in.varint();
    if (!length) return more("the application header is truncated");
    header.app_header = *length;
  }
  header.length = in.position();
  return Checked<Header>(header);
}

// Where a window lies in the delta, from its first bytes: its indicator, its source segment and
// its length.
struct WindowFrame {
  std::uint8_t indicator = 0;
  std::uint64_t segment_position = 0;
  std::uint64_t segment_length = 0;
  std::size_t head = 0;           // the bytes up to and including the delta length
  std::uint64_t delta_length = 0; // the bytes after them
};

Parsed<WindowFrame> parse_frame(std::span<const std::uint8_t> bytes, bool ended,
                                std::uint64_t source_size) {
  const auto more = [ended](std::string_view truncated) -> Parsed<WindowFrame> {
    if (ended) return Checked<WindowFrame>(Fault(truncated));
    return std::nullopt;
  };
  Reader in(bytes);
  WindowFrame f;
  f.indicator = *in.byte();
  if ((f.indicator & ~(kWindowSource | kWindowTarget | kWindowChecksum)) != 0) {
    return Checked<WindowFrame>(fmt::format("unknown window indicator bits 0x{:02x}", f.indicator));
  }
  if ((f.indicator & kWindowTarget) != 0) {
    return Checked<WindowFrame>(Fault("VCD_TARGET windows are not supported"));
  }
  if ((f.indicator & kWindowSource) != 0) {
    const auto length = in.varint();
    const auto position = length ? in.varint() : std::nullopt;
    if (!position) return more("the source segment is truncated");
    if (*position > source_size || *length > source_size - *position) {
      return Checked<WindowFrame>(
          fmt::format("the source segment of {} bytes at {} lies outside the {} byte source",
                      *length, *position, source_size));
    }
    f.segment_position = *position;
    f.segment_length = *length;
  }
  const auto delta_length = in.varint();
  if (!delta_length) return more("the delta length is truncated");
  if (*delta_length > Decoder::kMaxWindowDelta) {
    return Checked<WindowFrame>(fmt::format("the delta length {} exceeds the limit of {} bytes",
                                            *delta_length, Decoder::kMaxWindowDelta));
  }
  f.head = in.position();
  f.delta_length = *delta_length;
  return Checked<WindowFrame>(f);
}

constexpr std::array<std::string_view, kSectionKinds> kSectionNames = {"data", "instruction",
                                                                       "address"};

// The bytes of one section: a slice of its window's bytes, or what the job `inflating`
// decompressed.
struct Section {
  std::span<const std::uint8_t> bytes;
  std::vector<std::uint8_t> storage;
  JobQueue::Job inflating;
  Checked<void> inflated;  // the outcome of `inflating`, once it is done
};

// One window, its bytes its own, its lengths checked.
struct Window {
  std::vector<std::uint8_t> bytes;
  WindowFrame frame;
  std::size_t target_size = 0;
  std::uint8_t compressed = 0;  // Delta_Indicator
  std::optional<std::uint32_t> checksum;
  std::array<Section, kSectionKinds> sections;
};

// Reads the delta of `w` (its bytes hold the whole window); `decoded`: the target bytes before
// this window.
Checked<void> read_window(const Header& header, Window& w, std::uint64_t decoded,
                          std::uint64_t max_target_size) {
  Reader body(std::span(w.bytes).subspan(w.frame.head));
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
  if ((w.frame.indicator & kWindowChecksum) != 0) {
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
  for (std::size_t kind = 0; kind < kSectionKinds; ++kind) {
    w.sections[kind].bytes = *body.take(lengths[kind]);
  }
  return {};
}

// The source as a window's copies read it: in place when it is in memory, otherwise through a
// few blocks read from it and kept (direct-mapped by block number).
class SourceBlocks {
 public:
  SourceBlocks(ByteReader& source, const DecodeOptions& options)
      : source_(source),
        memory_(source.data()),
        block_size_(std::max<std::size_t>(options.source_block_size, 1)),
        slots_(std::max<std::size_t>(options.source_blocks, 1)) {}

  std::uint64_t size() const { return source_.size(); }
  // The source bytes at `position` on, in place, when the source is in memory.
  const std::uint8_t* memory(std::uint64_t position) const {
    return memory_ != nullptr ? memory_ + position : nullptr;
  }

  // Copies the `n` source bytes at `position` (inside the source) to `dest`.
  Status copy(std::uint8_t* dest, std::uint64_t position, std::size_t n) {
    while (n > 0) {
      const std::uint64_t index = position / block_size_;
      LB_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> block, this->block(index));
      const auto offset = static_cast<std::size_t>(position - index * block_size_);
      const std::size_t part = std::min(n, block.size() - offset);
      std::memcpy(dest, block.data() + offset, part);
      dest += part;
      position += part;
      n -= part;
    }
    return {};
  }

 private:
  struct Slot {
    std::uint64_t index = ~std::uint64_t{0};
    std::vector<std::uint8_t> bytes;
  };

  Result<std::span<const std::uint8_t>> block(std::uint64_t index) {
    Slot& slot = slots_[static_cast<std::size_t>(index % slots_.size())];
    if (slot.index != index) {
      const std::uint64_t start = index * block_size_;
      slot.index = ~std::uint64_t{0};
      slot.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(block_size_, size() - start)));
      LB_TRY(source_.read_at(start, slot.bytes));
      slot.index = index;
    }
    return std::span<const std::uint8_t>(slot.bytes);
  }

  ByteReader& source_;
  const std::uint8_t* memory_;  // all of the source, when it is in memory
  std::size_t block_size_;
  std::vector<Slot> slots_;
};

// Runs the instructions of one window into `out`, which has the announced target length.
class InstructionRunner {
 public:
  InstructionRunner(const Window& w, SourceBlocks& source, std::span<std::uint8_t> out)
      : source_(source),
        segment_position_(w.frame.segment_position),
        segment_size_(w.frame.segment_length),
        segment_memory_(source.memory(w.frame.segment_position)),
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

  // The error of a source that could not be read, which stopped the run.
  std::optional<ErrorChain>& read_error() { return read_error_; }

 private:
  // Each step returns false once it has put what is wrong in fault_ (or read_error_).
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
    const std::uint64_t here = segment_size_ + produced_;
    std::uint64_t from = 0;
    if (!read_address(mode, here, from)) return false;
    if (from < segment_size_) {
      const std::uint64_t room = segment_size_ - from;
      if (n > room) {
        return fail(
            fmt::format("a copy of {} bytes at {} crosses the end of the {} byte source segment", n,
                        from, segment_size_));
      }
      if (segment_memory_ != nullptr) {
        copy_bytes(dest, segment_memory_ + from, n,
                   static_cast<std::size_t>(std::min<std::uint64_t>(room, SIZE_MAX)));
        return true;
      }
      if (n == 0) return true;
      Status read = source_.copy(dest, segment_position_ + from, n);
      if (!read) {
        read_error_ = std::move(read).error();
        return false;
      }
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

  SourceBlocks& source_;
  std::uint64_t segment_position_;
  std::uint64_t segment_size_;
  const std::uint8_t* segment_memory_;  // null when the source is read through blocks
  std::span<std::uint8_t> out_;
  std::size_t produced_ = 0;
  Reader data_;
  Reader inst_;
  Reader addr_;
  AddressCache cache_;
  Fault fault_;
  std::optional<ErrorChain> read_error_;
};

// At most this many windows are held and inflated at a time, the one whose instructions run
// included. Each holds at most kMaxWindowDelta bytes of delta and its inflated sections.
constexpr std::size_t kWindowsInFlight = 3;

}  // namespace

// The windows of a delta as they arrive: each is read whole into bytes of its own, its
// compressed sections are inflated on a job queue while the windows before it run, and it runs
// once kWindowsInFlight windows are held (or the delta has ended).
//
// Most sections are streams of their own and inflate in any order. A section that opens a .xz
// stream, and every later one of its kind, may continue the stream before it: those go through
// their kind's one inflater, each job after the one before.
class Decoder::State {
 public:
  State(ByteReader& source, ByteWriter& target, const DecodeOptions& options)
      : target_(target), options_(options), source_(source, options) {}

  Status add(std::span<const std::uint8_t> bytes) {
    if (failed_) return *failed_;
    Status taken = take(bytes, false);
    if (!taken) failed_ = taken.error();
    return taken;
  }

  Status finish() {
    if (failed_) return *failed_;
    Status taken = take({}, true);
    while (taken && !ahead_.empty()) taken = run_front();
    if (!taken) failed_ = taken.error();
    return taken;
  }

  std::uint64_t target_size() const { return written_; }
  std::span<const std::uint8_t> application_header() const {
    if (!header_ || skip_ > 0 || app_header_.size() != header_->app_header) return {};
    return app_header_;
  }

 private:
  Status take(std::span<const std::uint8_t> bytes, bool ended) {
    for (;;) {
      if (skip_ > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
        if (header_->app_header <= kKeptApplicationHeader) {
          app_header_.insert(app_header_.end(), bytes.begin(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(n));
        }
        skip_ -= n;
        bytes = bytes.subspan(n);
        if (skip_ > 0) {
          if (ended) return fault("the application header is truncated");
          return {};
        }
        continue;
      }
      if (current_) {
        // The rest of a window whose length is known goes straight into its own bytes.
        Window& w = *current_;
        const auto missing =
            static_cast<std::size_t>(w.frame.head + w.frame.delta_length - w.bytes.size());
        const std::size_t n = std::min(missing, bytes.size());
        w.bytes.insert(w.bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (n < missing) {
          if (!ended) return {};
          return window_fault(fmt::format("the delta length {} exceeds the {} bytes left",
                                          w.frame.delta_length, w.bytes.size() - w.frame.head));
        }
        LB_TRY(window_complete());
        continue;
      }
      // The delta may end between windows, not before its header.
      if (bytes.empty() && pending_.empty() && (header_ || !ended)) return {};
      // A header or the start of a window, parsed from these bytes, or from the start kept from
      // before followed by as many of these as the longest start needs.
      if (pending_.empty()) {
        std::size_t used = 0;
        LB_TRY(parse_start(bytes, ended, used));
        if (used == 0) {  // more bytes are needed
          pending_.assign(bytes.begin(), bytes.end());
          return {};
        }
        bytes = bytes.subspan(used);
        continue;
      }
      const std::size_t kept = pending_.size();
      const std::size_t n = std::min(bytes.size(), kLongestStart);
      pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      std::size_t used = 0;
      LB_TRY(parse_start(pending_, ended, used));
      if (used == 0) return {};  // all of `bytes` is in pending_, still too short
      // A start is longer than the part that was too short, so it took all of the kept bytes.
      bytes = bytes.subspan(used - kept);
      pending_.clear();
    }
  }

  // Parses the header, or the start of a window, at the front of `bytes`; `used`: how many bytes
  // it took, 0 while more are needed. A start longer than any valid one is complete however it
  // goes on (a varint too long to parse is a fault, not a wait for more).
  Status parse_start(std::span<const std::uint8_t> bytes, bool ended, std::size_t& used) {
    if (!header_) {
      Parsed<Header> header = parse_header(bytes, ended || bytes.size() >= kLongestHeader);
      if (!header) return {};
      if (!*header) return Status(ErrorChain::message("VCDIFF: " + header->error()));
      header_ = header->value();
      used = header_->length;
      skip_ = header_->app_header;
      return {};
    }
    Parsed<WindowFrame> frame =
        parse_frame(bytes, ended || bytes.size() >= kLongestFrameHead, source_.size());
    if (!frame) return {};
    if (!*frame) return window_fault(frame->error());
    Window& w = current_.emplace();
    w.frame = frame->value();
    w.bytes.reserve(static_cast<std::size_t>(w.frame.head + w.frame.delta_length));
    w.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(w.frame.head));
    used = w.frame.head;
    if (w.frame.delta_length == 0) return window_complete();
    return {};
  }

  // The window in current_ has all its bytes: it is read and joins the windows ahead.
  Status window_complete() {
    Window& w = ahead_.emplace_back(std::move(*current_));
    current_.reset();
    if (Checked<void> read = read_window(*header_, w, announced_, options_.max_target_size); !read) {
      ahead_.pop_back();
      return window_fault(read.error());
    }
    announced_ += w.target_size;
    start_inflating(w);
    if (ahead_.size() == kWindowsInFlight) return run_front();
    return {};
  }

  // A fault of the window after those ahead: they are run first, so that an earlier window's
  // fault is the one reported.
  Status window_fault(const Fault& fault) {
    while (!ahead_.empty()) LB_TRY(run_front());
    return ErrorChain::message(fmt::format("VCDIFF: window {}: {}", windows_run_, fault));
  }

  Status fault(const Fault& fault) {
    while (!ahead_.empty()) LB_TRY(run_front());
    return ErrorChain::message("VCDIFF: " + fault);
  }

  void start_inflating(Window& w) {
    for (std::size_t kind = 0; kind < kSectionKinds; ++kind) {
      if ((w.compressed & kCompressedBits[kind]) == 0) continue;
      if (!queue_) queue_.emplace(helpers_for(kParallelDelta));
      Section& section = w.sections[kind];
      const std::size_t limit = kind == kDataSection ? w.target_size : kMaxWindowSize;
      Lane& lane = lanes_[kind];
      if (!lane.inflater) lane.inflater.emplace(header_->compressor);
      lane.open =
          lane.open || (header_->compressor == kCompressorLzma && opens_xz_stream(section.bytes));
      if (lane.open) {
        section.inflating.chain = kind;
        section.inflating.task = [&section, &lane, limit] {
          section.inflated = inflate(*lane.inflater, section, limit);
        };
      } else {
        section.inflating.task = [&section, compressor = header_->compressor, limit] {
          SectionInflater own(compressor);
          section.inflated = inflate(own, section, limit);
        };
      }
      queue_->post(section.inflating);
    }
  }

  static Checked<void> inflate(SectionInflater& inflater, Section& section, std::size_t limit) {
    auto inflated = inflater.inflate(section.bytes, limit);
    if (!inflated) return inflated.error().to_string();
    section.storage = std::move(inflated).value();
    section.bytes = section.storage;
    return {};
  }

  // Runs the first window ahead and writes its target.
  Status run_front() {
    Window& w = ahead_.front();
    const std::size_t index = windows_run_++;
    const auto failure = [index](const Fault& fault) {
      return ErrorChain::message(fmt::format("VCDIFF: window {}: {}", index, fault));
    };
    for (std::size_t kind = 0; kind < kSectionKinds; ++kind) {
      if ((w.compressed & kCompressedBits[kind]) != 0) queue_->wait(w.sections[kind].inflating);
    }
    for (std::size_t kind = 0; kind < kSectionKinds; ++kind) {
      const Checked<void>& inflated = w.sections[kind].inflated;
      if (!inflated) return failure(fmt::format("{} section: {}", kSectionNames[kind], inflated.error()));
    }
    window_target_.resize(w.target_size);
    InstructionRunner runner(w, source_, window_target_);
    const Checked<void> ran = runner.run();
    if (runner.read_error()) return std::move(*runner.read_error());
    if (!ran) return failure(ran.error());
    if (w.checksum && adler32(window_target_) != *w.checksum) return failure("checksum mismatch");
    ahead_.pop_front();
    LB_TRY(target_.write(window_target_));
    written_ += window_target_.size();
    return {};
  }

  // The longest header before its application header (magic, indicator, compressor, a varint),
  // and the longest start of a window (indicator, three varints).
  static constexpr std::size_t kLongestHeader = 4 + 1 + 1 + 10;
  static constexpr std::size_t kLongestFrameHead = 1 + 3 * 10;
  static constexpr std::size_t kLongestStart = std::max(kLongestHeader, kLongestFrameHead);
  // Deltas at least this long are inflated on a second thread as well (where there is one).
  static constexpr std::size_t kParallelDelta = std::size_t{1} << 16;

  struct Lane {
    std::optional<SectionInflater> inflater;
    bool open = false;  // a .xz stream has begun in this kind: its sections are one chain of jobs
  };

  ByteWriter& target_;
  DecodeOptions options_;
  SourceBlocks source_;
  std::optional<ErrorChain> failed_;
  std::optional<Header> header_;
  std::uint64_t skip_ = 0;              // application header bytes still to skip
  std::vector<std::uint8_t> app_header_;
  std::vector<std::uint8_t> pending_;   // the start of a header or window, not yet complete
  std::optional<Window> current_;       // the window whose length is known, filling
  std::uint64_t announced_ = 0;         // the target bytes of the windows read so far
  std::size_t windows_run_ = 0;
  std::uint64_t written_ = 0;
  std::vector<std::uint8_t> window_target_;
  std::deque<Window> ahead_;
  std::array<Lane, kSectionKinds> lanes_;
  // Last, so that it stops its helpers before the windows and lanes they use go.
  std::optional<JobQueue> queue_;
};

Decoder::Decoder(ByteReader& source, ByteWriter& target, const DecodeOptions& options)
    : state_(std::make_unique<State>(source, target, options)) {}

Decoder::~Decoder() = default;

Status Decoder::add(std::span<const std::uint8_t> delta) { return state_->add(delta); }

Status Decoder::finish() { return state_->finish(); }

std::uint64_t Decoder::target_size() const { return state_->target_size(); }

std::span<const std::uint8_t> Decoder::application_header() const {
  return state_->application_header();
}

std::optional<std::uint64_t> announced_target_size(std::span<const std::uint8_t> delta) {
  const Parsed<Header> header = parse_header(delta, true);
  if (!*header || (*header)->app_header > delta.size() - (*header)->length) return std::nullopt;
  delta = delta.subspan((*header)->length + static_cast<std::size_t>((*header)->app_header));
  std::uint64_t total = 0;
  while (!delta.empty()) {
    const Parsed<WindowFrame> frame = parse_frame(delta, true, ~std::uint64_t{0});
    if (!*frame || (*frame)->delta_length > delta.size() - (*frame)->head) return std::nullopt;
    const auto target_length = Reader(delta.subspan((*frame)->head)).varint();
    if (!target_length || *target_length > ~std::uint64_t{0} - total) return std::nullopt;
    total += *target_length;
    delta = delta.subspan((*frame)->head + static_cast<std::size_t>((*frame)->delta_length));
  }
  return total;
}

Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> source,
                                         std::span<const std::uint8_t> delta,
                                         const DecodeOptions& options) {
  MemoryReader reader(source);
  std::vector<std::uint8_t> target;
  VectorWriter writer(target);
  Decoder decoder(reader, writer, options);
  LB_TRY(decoder.add(delta));
  LB_TRY(decoder.finish());
  return target;
}

}  // namespace lumbrake::vcdiff
