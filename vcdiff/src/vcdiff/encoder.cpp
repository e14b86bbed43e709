#include "vcdiff/encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "vcdiff/adler32.h"
#include "vcdiff/instruction_writer.h"
#include "vcdiff/parallel.h"
#include "vcdiff/source_index.h"

namespace lumbrake::vcdiff {

namespace {

// The shortest matches worth a COPY, by where they come from: a continuation of the previous
// source copy has a cheap near-cache address; a match in the target window costs a HERE
// address; a match found through the source index is at least one hashed block long.
constexpr std::size_t kMinContinuation = 5;
constexpr std::size_t kMinTargetMatch = 6;
constexpr std::size_t kMinRun = 8;

// With LZMA the data section's own compression finds the repeats inside a window, and codes
// one in fewer bits than a COPY with its HERE address up to the longest match it codes at once
// (273 bytes): only longer repeats are copied.
constexpr std::size_t kMinTargetMatchWithLzma = 273;

std::size_t min_target_match(Secondary secondary) {
  return secondary == Secondary::Lzma ? kMinTargetMatchWithLzma : kMinTargetMatch;
}

// Matches inside the target window are found through a table of the positions of 6-byte
// strings, read as one little-endian word.
constexpr std::size_t kTargetKeyBytes = 6;
constexpr int kMaxTargetTableBits = 20;

// How far ahead of the scan the source index is read into the cache.
constexpr std::size_t kPrefetchDistance = 16;

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// How many bytes agree from the start of `a` and `b`, at most `limit`.
std::size_t match_forward(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
  std::size_t n = 0;
  while (n + 8 <= limit) {
    const std::uint64_t diff = load64(a + n) ^ load64(b + n);
    if (diff != 0) return n + static_cast<std::size_t>(std::countr_zero(diff)) / 8;
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// How many bytes agree just before `a` and `b`, at most `limit`.
std::size_t match_backward(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit &&
         a[-1 - static_cast<std::ptrdiff_t>(n)] == b[-1 - static_cast<std::ptrdiff_t>(n)])
    ++n;
  return n;
}

// One candidate instruction: `length` bytes starting `back` bytes before the current position.
struct Match {
  enum class Kind { Copy, Run } kind = Kind::Copy;
  std::size_t back = 0;
  std::size_t length = 0;
  std::uint64_t address = 0;  // of the first byte, in the string of source and target window
  bool from_source = false;
};

// Finds the instructions of one target window from its first byte to its last, taking the
// longest match at each byte unless the next byte has a longer one.
class WindowMatcher {
 public:
  WindowMatcher(std::span<const std::uint8_t> source, const SourceIndex& index,
                std::span<const std::uint8_t> target, std::size_t begin, std::size_t end,
                std::optional<std::int64_t>& diagonal, std::size_t min_target_match)
      : source_(source),
        index_(index),
        t_(target.data()),
        begin_(begin),
        end_(end),
        diagonal_(diagonal),
        min_target_match_(min_target_match) {
    int bits = 10;
    while (bits < kMaxTargetTableBits && (std::size_t{1} << bits) < end - begin) ++bits;
    target_shift_ = 64 - bits;
    target_table_.assign(std::size_t{1} << bits, 0);
  }

  void run(InstructionWriter& writer) {
    std::size_t literal = begin_;
    std::size_t p = begin_;
    while (p < end_) {
      Match best = best_match(p, literal);
      if (best.length == 0) {
        ++p;
        continue;
      }
      // Lazy matching: while a match at the next byte covers more, it wins.
      while (p + 1 < end_) {
        const Match next = best_match(p + 1, literal);
        if (next.length <= best.length + 1) break;
        ++p;
        best = next;
      }
      const std::size_t start = p - best.back;
      if (start > literal) writer.add(std::span(t_ + literal, start - literal));
      if (best.kind == Match::Kind::Run) {
        writer.run(t_[start], best.length);
      } else {
        writer.copy(best.address, best.length);
        if (best.from_source) {
          diagonal_ = static_cast<std::int64_t>(best.address) - static_cast<std::int64_t>(start);
        }
      }
      p = start + best.length;
      literal = p;
      hashed_ = false;
    }
    if (end_ > literal) writer.add(std::span(t_ + literal, end_ - literal));
  }

 private:
  // The longest candidate at `p`; backward extension stops at `literal`, where the pending
  // literal bytes begin. Length 0 when nothing is worth a COPY or RUN.
  Match best_match(std::size_t p, std::size_t literal) {
    const std::size_t avail = end_ - p;
    Match best;
    const auto consider = [&best](const Match& m) {
      if (m.length > best.length) best = m;
    };
    if (diagonal_) consider(continuation(p, avail));
    consider(indexed_source(p, literal, avail));
    consider(earlier_target(p, literal, avail));
    if (best.length < kMinRun && avail >= kMinRun && t_[p] == t_[p + 1]) {
      const std::size_t length = 1 + match_forward(t_ + p, t_ + p + 1, avail - 1);
      if (length >= kMinRun) consider({Match::Kind::Run, 0, length, 0, false});
    }
    return best;
  }

  // The source just after the previous source copy, on the same diagonal.
  Match continuation(std::size_t p, std::size_t avail) const {
    const std::int64_t from = static_cast<std::int64_t>(p) + *diagonal_;
    if (from < 0 || static_cast<std::uint64_t>(from) >= source_.size()) return {};
    const auto x = static_cast<std::size_t>(from);
    const std::size_t n =
        match_forward(source_.data() + x, t_ + p, std::min(avail, source_.size() - x));
    if (n < kMinContinuation) return {};
    return {Match::Kind::Copy, 0, n, x, true};
  }

  // The source block that the index holds under the rolling hash of the block at `p`.
  Match indexed_source(std::size_t p, std::size_t literal, std::size_t avail) {
    if (avail < RollingHash::kBlockSize) return {};
    hash_block(p);
    if (!index_.sampled(hash_)) return {};
    const std::uint32_t x = index_.find(hash_);
    if (x == SourceIndex::kNone) return {};
    const std::size_t n =
        match_forward(source_.data() + x, t_ + p, std::min(avail, source_.size() - x));
    if (n < RollingHash::kBlockSize) return {};
    const std::size_t back =
        match_backward(source_.data() + x, t_ + p, std::min<std::size_t>(x, p - literal));
    return {Match::Kind::Copy, back, back + n, x - back, true};
  }

  // Sets hash_ to the rolling hash of the block at `p`, rolled on from p - 1 when hashed_. The
  // block kPrefetchDistance bytes further is hashed alongside and its index bucket fetched into
  // the cache before the scan gets there.
  void hash_block(std::size_t p) {
    constexpr std::size_t kBlock = RollingHash::kBlockSize;
    const std::size_t ahead = p + kPrefetchDistance;
    const bool ahead_fits = ahead + kBlock <= end_;
    if (hashed_) {
      hash_ = RollingHash::roll(hash_, t_[p - 1], t_[p + kBlock - 1]);
      if (ahead_fits)
        ahead_hash_ = RollingHash::roll(ahead_hash_, t_[ahead - 1], t_[ahead + kBlock - 1]);
    } else {
      hash_ = RollingHash::of(t_ + p);
      if (ahead_fits) ahead_hash_ = RollingHash::of(t_ + ahead);
    }
    if (ahead_fits) index_.prefetch(ahead_hash_);
    hashed_ = true;
  }

  // The last earlier position in this window that starts with the same six bytes.
  Match earlier_target(std::size_t p, std::size_t literal, std::size_t avail) {
    if (avail < sizeof(std::uint64_t)) return {};
    const std::uint64_t key = load64(t_ + p) << (64 - 8 * kTargetKeyBytes);
    std::uint32_t& slot = target_table_[(key * 0x9E3779B97F4A7C15) >> target_shift_];
    const std::uint32_t previous = slot;
    slot = static_cast<std::uint32_t>(p - begin_ + 1);
    if (previous == 0) return {};
    const std::size_t from = begin_ + previous - 1;
    const std::size_t n = match_forward(t_ + from, t_ + p, avail);
    if (n < min_target_match_) return {};
    const std::size_t back =
        match_backward(t_ + from, t_ + p, std::min(from - begin_, p - literal));
    return {Match::Kind::Copy, back, back + n, source_.size() + (from - back - begin_), false};
  }

  std::span<const std::uint8_t> source_;
  const SourceIndex& index_;
  const std::uint8_t* t_;
  std::size_t begin_;
  std::size_t end_;
  std::optional<std::int64_t>&
      diagonal_;  // source position minus target position of the last source copy
  std::size_t min_target_match_;
  std::uint64_t hash_ = 0;
  std::uint64_t ahead_hash_ = 0;
  bool hashed_ = false;  // whether hash_ is the rolling hash of the block before the current one
  int target_shift_ = 64;
  std::vector<std::uint32_t> target_table_;
};

void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

using Compressors = std::array<SectionCompressor, kSectionKinds>;

// A matched window whose sections are being compressed, one job each.
struct PendingWindow {
  std::span<const std::uint8_t> target;
  std::array<std::vector<std::uint8_t>, kSectionKinds> sections;
  std::array<bool, kSectionKinds> compressed{};
  std::array<JobQueue::Job, kSectionKinds> compressing;
};

// At most this many matched windows wait for their sections to be compressed while the next
// one is matched.
constexpr std::size_t kWindowsInFlight = 3;

// Queues the compression of the sections of `w`: the data of several windows side by side, the
// instructions and the addresses each in the order of the windows when their stream goes on
// from one window to the next.
void start_compressing(JobQueue& jobs, Compressors& compressors, PendingWindow& w) {
  for (std::size_t kind = 0; kind < kSectionKinds; ++kind) {
    JobQueue::Job& job = w.compressing[kind];
    SectionCompressor& compressor = compressors[kind];
    if (compressor.continues()) job.chain = kind;
    job.task = [&compressor, &section = w.sections[kind], &compressed = w.compressed[kind]] {
      auto smaller = compressor.compress(section);
      compressed = smaller.has_value();
      if (compressed) section = std::move(*smaller);
    };
    jobs.post(job);
  }
}

// Appends one window whose sections are compressed: its indicator, the whole source as its
// segment, and its delta.
void append_window(std::vector<std::uint8_t>& out, std::uint64_t source_size,
                   const PendingWindow& w) {
  std::uint8_t compressed = 0;
  std::size_t sections_size = 0;
  for (std::size_t kind = 0; kind < kSectionKinds; ++kind) {
    if (w.compressed[kind]) compressed |= kCompressedBits[kind];
    sections_size += w.sections[kind].size();
  }

  std::vector<std::uint8_t> head;
  put_varint(head, w.target.size());
  head.push_back(compressed);
  for (const auto& section : w.sections) put_varint(head, section.size());
  put_u32_be(head, adler32(w.target));

  out.push_back(static_cast<std::uint8_t>(kWindowChecksum | (source_size > 0 ? kWindowSource : 0)));
  if (source_size > 0) {
    put_varint(out, source_size);
    put_varint(out, 0);
  }
  put_varint(out, head.size() + sections_size);
  out.insert(out.end(), head.begin(), head.end());
  for (const auto& section : w.sections) out.insert(out.end(), section.begin(), section.end());
}

}  // namespace

Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> source,
                                         std::span<const std::uint8_t> target,
                                         const EncodeOptions& options) {
  if (options.window_size == 0 || options.window_size > kMaxWindowSize) {
    return ErrorChain::message(
        fmt::format("VCDIFF: a window size of {} bytes is out of range (1 to {})",
                    options.window_size, kMaxWindowSize));
  }
  if (source.size() >= SourceIndex::kMaxSourceSize) {
    return ErrorChain::message("VCDIFF: sources of 4 GiB and more are not supported");
  }
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  if (options.secondary == Secondary::None) {
    out.push_back(0);
  } else {
    out.push_back(kHeaderDecompress);
    out.push_back(compressor_id(options.secondary));
  }

  const SourceIndex index(source);
  std::optional<std::int64_t> diagonal;
  Compressors compressors = {SectionCompressor(options.secondary, kDataSection, target.size()),
                             SectionCompressor(options.secondary, kInstSection, target.size()),
                             SectionCompressor(options.secondary, kAddrSection, target.size())};
  std::deque<PendingWindow> pending;
  // Last, so that it stops its helper before the windows and compressors it uses go.
  JobQueue jobs(helpers_for(target.size()));
  const auto append_first = [&] {
    for (const JobQueue::Job& job : pending.front().compressing) jobs.wait(job);
    append_window(out, source.size(), pending.front());
    pending.pop_front();
  };
  // An empty target still gets one (empty) window, as xdelta3 writes it.
  std::size_t begin = 0;
  do {
    const std::size_t end = begin + std::min(options.window_size, target.size() - begin);
    InstructionWriter writer(source.size());
    WindowMatcher(source, index, target, begin, end, diagonal, min_target_match(options.secondary))
        .run(writer);
    WindowSections sections = std::move(writer).finish();
    PendingWindow& w = pending.emplace_back();
    w.target = target.subspan(begin, end - begin);
    w.sections = {std::move(sections.data), std::move(sections.inst), std::move(sections.addr)};
    start_compressing(jobs, compressors, w);
    if (pending.size() == kWindowsInFlight) append_first();
    begin = end;
  } while (begin < target.size());
  while (!pending.empty()) append_first();
  return out;
}

}  // namespace lumbrake::vcdiff
