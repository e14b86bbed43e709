#include "vcdiff/decoder.h"

#include <cstring>
#include <string>
#include <thread>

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

// The bytes of one section: a slice of the delta, or its decompressed copy.
struct Section {
  std::string_view name;
  std::span<const std::uint8_t> bytes;
  std::vector<std::uint8_t> storage;
};

// The inflaters of the three kinds of section, kept from window to window.
struct Inflaters {
  explicit Inflaters(std::uint8_t compressor) : data(compressor), inst(compressor), addr(compressor) {}
  SectionInflater data;
  SectionInflater inst;
  SectionInflater addr;
};

Checked<void> decompress(SectionInflater& inflater, Section& section, std::size_t limit) {
  auto inflated = inflater.inflate(section.bytes, limit);
  if (!inflated) return fmt::format("{} section: {}", section.name, inflated.error().to_string());
  section.storage = std::move(inflated).value();
  section.bytes = section.storage;
  return {};
}

// Runs the instructions of one window into `out`, which has the announced target length.
class InstructionRunner {
 public:
  InstructionRunner(std::span<const std::uint8_t> segment, std::span<std::uint8_t> out,
                    const Section& data, const Section& inst, const Section& addr)
      : segment_(segment), out_(out), data_(data.bytes), inst_(inst.bytes), addr_(addr.bytes) {
    cache_.reset();
  }

  Checked<void> run() {
    const CodeTable& table = default_code_table();
    while (!inst_.empty()) {
      const Code& code = table[*inst_.byte()];
      for (const CodeHalf& half : {code.first, code.second}) {
        if (half.op == Op::Noop) continue;
        if (auto done = execute(half); !done) return done;
      }
    }
    if (produced_ != out_.size()) {
      return fmt::format("the instructions decode {} bytes, the window announces {}", produced_,
                         out_.size());
    }
    if (!data_.empty()) return fmt::format("{} bytes left over in the data section", data_.remaining());
    if (!addr_.empty()) {
      return fmt::format("{} bytes left over in the address section", addr_.remaining());
    }
    return {};
  }

 private:
  Checked<void> execute(const CodeHalf& half) {
    std::uint64_t size = half.size;
    if (size == 0) {
      const auto explicit_size = inst_.varint();
      if (!explicit_size) return Fault("the instruction section is truncated");
      size = *explicit_size;
    }
    if (size > out_.size() - produced_) {
      return fmt::format("an instruction of {} bytes at {} overruns the {} byte target window",
                         size, produced_, out_.size());
    }
    const auto n = static_cast<std::size_t>(size);
    std::uint8_t* dest = out_.data() + produced_;
    switch (half.op) {
      case Op::Add: {
        const auto bytes = data_.take(n);
        if (!bytes) return Fault("the data section is too short");
        std::memcpy(dest, bytes->data(), n);
        break;
      }
      case Op::Run: {
        const auto byte = data_.byte();
        if (!byte) return Fault("the data section is too short");
        std::memset(dest, *byte, n);
        break;
      }
      case Op::Copy: {
        if (auto copied = copy(half.mode, n, dest); !copied) return copied;
        break;
      }
      case Op::Noop:
        break;
    }
    produced_ += n;
    return {};
  }

  Checked<void> copy(std::uint8_t mode, std::size_t n, std::uint8_t* dest) {
    const std::uint64_t here = segment_.size() + produced_;
    const auto address = read_address(mode, here);
    if (!address) return std::move(address).error();
    const std::uint64_t from = *address;
    if (from < segment_.size()) {
      if (n > segment_.size() - from) {
        return fmt::format("a copy of {} bytes at {} crosses the end of the {} byte source segment",
                           n, from, segment_.size());
      }
      std::memcpy(dest, segment_.data() + from, n);
      return {};
    }
    // From the target decoded so far; the copy may overlap the bytes it writes, which repeat
    // with the period `distance`.
    const std::uint8_t* src = out_.data() + (from - segment_.size());
    const auto distance = static_cast<std::size_t>(here - from);
    std::size_t done = 0;
    while (done < n) {
      const std::size_t chunk = std::min(n - done, distance);
      std::memcpy(dest + done, src + done, chunk);
      done += chunk;
    }
    return {};
  }

  Checked<std::uint64_t> read_address(std::uint8_t mode, std::uint64_t here) {
    std::uint64_t address = 0;
    if (mode >= kFirstSameMode) {
      const auto index = addr_.byte();
      if (!index) return Fault("the address section is too short");
      address = cache_.same((mode - kFirstSameMode) * 256u + *index);
    } else {
      const auto value = addr_.varint();
      if (!value) return Fault("the address section is too short");
      if (mode == kModeSelf) {
        address = *value;
      } else if (mode == kModeHere) {
        if (*value > here) return fmt::format("a copy reaches {} bytes before the start", *value - here);
        address = here - *value;
      } else {
        address = cache_.near(mode - kFirstNearMode) + *value;
      }
    }
    if (address >= here) {
      return fmt::format("a copy address {} is not before the current position {}", address, here);
    }
    cache_.update(address);
    return address;
  }

  std::span<const std::uint8_t> segment_;
  std::span<std::uint8_t> out_;
  std::size_t produced_ = 0;
  Reader data_;
  Reader inst_;
  Reader addr_;
  AddressCache cache_;
};

// One window as the delta lays it out, its lengths checked.
struct Window {
  std::span<const std::uint8_t> segment;
  std::size_t target_size = 0;
  std::uint8_t compressed = 0;  // Delta_Indicator
  std::optional<std::uint32_t> checksum;
  Section data{"data", {}, {}};
  Section inst{"instruction", {}, {}};
  Section addr{"address", {}, {}};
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
    w.segment = source.subspan(static_cast<std::size_t>(*position), static_cast<std::size_t>(*length));
  }
  const auto delta_length = in.varint();
  if (!delta_length) return Fault("the delta length is truncated");
  const auto delta = in.take(*delta_length);
  if (!delta) {
    return fmt::format("the delta length {} exceeds the {} bytes left", *delta_length, in.remaining());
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
  const auto data_length = body.varint();
  const auto inst_length = data_length ? body.varint() : std::nullopt;
  const auto addr_length = inst_length ? body.varint() : std::nullopt;
  if (!addr_length) return Fault("the section lengths are truncated");
  if ((indicator & kWindowChecksum) != 0) {
    const auto bytes = body.take(4);
    if (!bytes) return Fault("the checksum is truncated");
    w.checksum = std::uint32_t{(*bytes)[0]} << 24 | std::uint32_t{(*bytes)[1]} << 16 |
                 std::uint32_t{(*bytes)[2]} << 8 | std::uint32_t{(*bytes)[3]};
  }
  // Each length is below 2^63, so the sum cannot wrap.
  if (*data_length + *inst_length + *addr_length != body.remaining()) {
    return fmt::format("the section lengths {} + {} + {} do not add up to the {} bytes of the delta",
                       *data_length, *inst_length, *addr_length, body.remaining());
  }
  w.data.bytes = *body.take(*data_length);
  w.inst.bytes = *body.take(*inst_length);
  w.addr.bytes = *body.take(*addr_length);
  return w;
}

// Compressed data sections at least this long are inflated on a second thread while this one
// inflates the instructions and addresses.
constexpr std::size_t kParallelInflateMin = std::size_t{1} << 16;

Checked<void> decompress_sections(Inflaters& inflaters, Window& w) {
  const bool data = (w.compressed & kDataCompressed) != 0;
  const bool inst = (w.compressed & kInstCompressed) != 0;
  const bool addr = (w.compressed & kAddrCompressed) != 0;
  // The data section feeds the target: never more than its length.
  const auto inflate_data = [&] { return decompress(inflaters.data, w.data, w.target_size); };
  Checked<void> data_done;
  std::thread helper;
  if (data && (inst || addr) && w.data.bytes.size() >= kParallelInflateMin) {
    helper = start_beside([&] { data_done = inflate_data(); });
  } else if (data) {
    data_done = inflate_data();
  }
  Checked<void> inst_done = inst ? decompress(inflaters.inst, w.inst, kMaxWindowSize) : Checked<void>();
  Checked<void> addr_done =
      inst_done && addr ? decompress(inflaters.addr, w.addr, kMaxWindowSize) : Checked<void>();
  finish(helper);
  if (!data_done) return data_done;
  return inst_done ? addr_done : inst_done;
}

// Reads the next window and inflates its sections. `decoded`: the target bytes before it.
Checked<Window> prepare_window(const Header& header, Inflaters& inflaters,
                               std::span<const std::uint8_t> source, Reader& in,
                               std::uint64_t decoded, std::uint64_t max_target_size) {
  auto window = read_window(header, source, in, decoded, max_target_size);
  if (!window) return window;
  if (auto inflated = decompress_sections(inflaters, *window); !inflated) {
    return std::move(inflated).error();
  }
  return window;
}

// Runs the instructions of a prepared window into `out` and checks what they made.
Checked<void> run_window(const Window& w, std::span<std::uint8_t> out) {
  if (auto ran = InstructionRunner(w.segment, out, w.data, w.inst, w.addr).run(); !ran) return ran;
  if (w.checksum && adler32(out) != *w.checksum) return Fault("checksum mismatch");
  return {};
}

// Windows at least this long have the next window prepared on a second thread while their
// instructions run.
constexpr std::size_t kParallelWindowMin = std::size_t{1} << 20;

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

Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> source,
                                         std::span<const std::uint8_t> delta,
                                         const DecodeOptions& options) {
  Reader in(delta);
  const auto header = read_header(in);
  if (!header) return ErrorChain::message("VCDIFF: " + header.error());
  Inflaters inflaters(header->compressor);
  std::vector<std::uint8_t> target;
  target.reserve(announced_target_size(in, source.size() + kMaxWindowSize));
  const auto failure = [](std::size_t window, const Fault& fault) {
    return ErrorChain::message(fmt::format("VCDIFF: window {}: {}", window, fault));
  };
  if (in.empty()) return target;
  auto current = prepare_window(*header, inflaters, source, in, 0, options.max_target_size);
  for (std::size_t window = 0;; ++window) {
    if (!current) return failure(window, current.error());
    const std::size_t start = target.size();
    target.resize(start + current->target_size);
    // The next window is read and inflated beside this one's instructions; a fault in this
    // window is still the one reported.
    const bool last = in.empty();
    const std::uint64_t decoded = target.size();
    Checked<Window> next = Fault("no window");
    const auto prepare_next = [&] {
      next = prepare_window(*header, inflaters, source, in, decoded, options.max_target_size);
    };
    std::thread helper;
    if (!last && current->target_size >= kParallelWindowMin) {
      helper = start_beside(prepare_next);
    } else if (!last) {
      prepare_next();
    }
    auto ran = run_window(*current, std::span(target).subspan(start));
    finish(helper);
    if (!ran) return failure(window, ran.error());
    if (last) return target;
    current = std::move(next);
  }
}

}  // namespace lumbrake::vcdiff
