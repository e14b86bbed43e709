#include "vcdiff/encoder.h"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vcdiff/adler32.h"
#include "vcdiff/instruction_writer.h"
#include "vcdiff/match.h"
#include "vcdiff/parallel.h"
#include "vcdiff/source_index.h"
#include "vcdiff/source_window.h"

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
// strings, read as one little-endian word. A slot holds a position in the window plus one (0 is
// an empty slot) and kTargetTagBits of the string's hash.
constexpr std::size_t kTargetKeyBytes = 6;
constexpr int kMaxTargetTableBits = 20;
constexpr int kTargetTagBits = 7;
constexpr std::uint32_t kTargetTagMask = (1u << kTargetTagBits) - 1;
static_assert(kMaxWindowSize + 1 <= std::uint64_t{0xFFFFFFFF} >> kTargetTagBits,
              "a slot holds any position of a window beside its tag");
static_assert(kMinTargetMatch >= kTargetKeyBytes && kMinTargetMatchWithLzma >= kTargetKeyBytes,
              "a string whose six bytes differ is never a match: the tag may tell it");

int target_table_bits(std::size_t window) {
  int bits = 10;
  while (bits < kMaxTargetTableBits && (std::size_t{1} << bits) < window) ++bits;
  return bits;
}

// How far ahead of the scan the source index is read into the cache.
constexpr std::size_t kPrefetchDistance = 16;

// What a finder returns when the index has no candidate.
constexpr std::uint64_t kNoCandidate = ~std::uint64_t{0};

// The candidates of a whole source's SourceIndex: the blocks of the target that its sample
// takes, found by their rolling hash.
class SampledFinder {
 public:
  static constexpr std::size_t kBlockSize = RollingHash::kBlockSize;

  explicit SampledFinder(const SourceIndex& index) : index_(index) {}

  // The source position the index holds for the block at `t + p` (which ends before `t +
  // end`), or kNoCandidate. The hash is rolled on from p - 1 when the last call was for p - 1.
  // The block kPrefetchDistance bytes further is hashed alongside and its index bucket fetched
  // into the cache before the scan gets there.
  std::uint64_t find(const std::uint8_t* t, std::size_t p, std::size_t end) {
    const std::size_t ahead = p + kPrefetchDistance;
    const bool ahead_fits = ahead + kBlockSize <= end;
    if (hashed_) {
      hash_ = RollingHash::roll(hash_, t[p - 1], t[p + kBlockSize - 1]);
      if (ahead_fits)
        ahead_hash_ = RollingHash::roll(ahead_hash_, t[ahead - 1], t[ahead + kBlockSize - 1]);
    } else {
      hash_ = RollingHash::of(t + p);
      if (ahead_fits) ahead_hash_ = RollingHash::of(t + ahead);
    }
    if (ahead_fits) index_.prefetch(ahead_hash_);
    hashed_ = true;
    if (!index_.sampled(hash_)) return kNoCandidate;
    const std::uint32_t x = index_.find(hash_);
    return x == SourceIndex::kNone ? kNoCandidate : x;
  }

  // The scan moves on to a byte that does not follow the last one looked up.
  void restart() { hashed_ = false; }

 private:
  const SourceIndex& index_;
  std::uint64_t hash_ = 0;
  std::uint64_t ahead_hash_ = 0;
  bool hashed_ = false;  // whether hash_ is the rolling hash of the block before the current one
};

// The WindowIndex of a moving source window, brought up to date with the pieces that entered
// the window only when a target window first looks it up: a target window that the last copy's
// diagonal matches whole never does, so the pieces of a source that the target follows
// unchanged are never indexed.
class LazyWindowIndex {
 public:
  explicit LazyWindowIndex(const SourceWindow& window)
      : window_(window), index_(window.pieces() * window.piece_size()) {}

  // The piece at `position` entered the window.
  void entered(std::uint64_t position) { pending_.push_back(position); }

  // The index with every piece the window holds.
  const WindowIndex& current() {
    for (const std::uint64_t position : pending_) {
      if (position >= window_.begin() && position < window_.end())
        index_.add(position, window_.piece(position / window_.piece_size()));
    }
    pending_.clear();
    return index_;
  }

 private:
  const SourceWindow& window_;
  WindowIndex index_;
  std::vector<std::uint64_t> pending_;  // the positions of the pieces not indexed yet
};

// The candidates of a moving window's index: every block of the target is looked up.
class StrideFinder {
 public:
  static constexpr std::size_t kBlockSize = WindowIndex::kBlockSize;

  StrideFinder(LazyWindowIndex& index, const SourceWindow& window)
      : lazy_(index), begin_(window.begin()), end_(window.end()) {}

  std::uint64_t find(const std::uint8_t* t, std::size_t p, std::size_t end) {
    if (index_ == nullptr) index_ = &lazy_.current();
    if (p + kPrefetchDistance + kBlockSize <= end)
      index_->prefetch(WindowIndex::hash(t + p + kPrefetchDistance));
    const std::uint64_t x = index_->find(WindowIndex::hash(t + p), begin_, end_);
    return x < end_ ? x : kNoCandidate;
  }

  void restart() {}

 private:
  LazyWindowIndex& lazy_;
  const WindowIndex* index_ = nullptr;  // up to date once looked up
  std::uint64_t begin_;
  std::uint64_t end_;
};

// One candidate instruction: `length` bytes starting `back` bytes before the current position.
struct Match {
  enum class Kind { Copy, Run } kind = Kind::Copy;
  std::size_t back = 0;
  std::size_t length = 0;
  std::uint64_t address = 0;  // of the first byte, in the string of source segment and window
  bool from_source = false;
};

// Finds the instructions of one target window from its first byte to its last, taking the
// longest match at each byte unless the next byte has a longer one. The window's segment is
// what `source` holds.
template <typename Finder>
class WindowMatcher {
 public:
  // `target` is the window, which starts at `position` in the whole target; `diagonal` is the
  // source position minus the target position of the last source copy, which the matcher
  // updates.
  WindowMatcher(const SourceWindow& source, Finder& finder, std::span<const std::uint8_t> target,
                std::uint64_t position, std::optional<std::int64_t>& diagonal,
                std::size_t min_target_match)
      : source_(source),
        finder_(finder),
        t_(target.data()),
        end_(target.size()),
        position_(position),
        segment_size_(source.end() - source.begin()),
        diagonal_(diagonal),
        min_target_match_(min_target_match) {
    const int bits = target_table_bits(end_);
    target_shift_ = 64 - bits;
    target_table_.assign(std::size_t{1} << bits, 0);
  }

  // Writes the window's instructions; returns how many of its bytes they copy or repeat (all
  // but the literal ones).
  std::uint64_t run(InstructionWriter& writer) {
    std::uint64_t matched = 0;
    std::size_t literal = 0;
    std::size_t p = 0;
    while (p < end_) {
      Match best = best_match(p, literal);
      if (best.length == 0) {
        ++p;
        continue;
      }
      // Lazy matching: while a match at the next byte covers more, it wins. No match there
      // covers more than from `literal` to the end.
      while (p + 1 < end_ && best.length + 1 < end_ - literal) {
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
          diagonal_ = static_cast<std::int64_t>(source_.begin() + best.address) -
                      static_cast<std::int64_t>(position_ + start);
        }
      }
      p = start + best.length;
      literal = p;
      matched += best.length;
      finder_.restart();
    }
    if (end_ > literal) writer.add(std::span(t_ + literal, end_ - literal));
    return matched;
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
    if (diagonal_) {
      consider(continuation(p, avail));
      // With no literal bytes pending, no match is longer than the rest of the window: the
      // others need not be looked for (nor the index be brought up to date for them).
      if (best.length == avail && literal == p) return best;
    }
    consider(indexed_source(p, literal, avail));
    consider(earlier_target(p, literal, avail));
    if (best.length < kMinRun && avail >= kMinRun && t_[p] == t_[p + 1]) {
      const std::size_t length = 1 + match_forward(t_ + p, t_ + p + 1, avail - 1);
      if (length >= kMinRun) consider({Match::Kind::Run, 0, length, 0, false});
    }
    return best;
  }

  // The source just after the previous source copy, on the same diagonal.
  Match continuation(std::size_t p, std::size_t avail) {
    const std::int64_t from = static_cast<std::int64_t>(position_ + p) + *diagonal_;
    if (from < static_cast<std::int64_t>(source_.begin()) ||
        static_cast<std::uint64_t>(from) >= source_.end())
      return {};
    const auto x = static_cast<std::uint64_t>(from);
    const std::size_t n = source_forward(x, p, avail);
    if (n < kMinContinuation) return {};
    return {Match::Kind::Copy, 0, n, x - source_.begin(), true};
  }

  // The source block that the index holds for the block at `p`.
  Match indexed_source(std::size_t p, std::size_t literal, std::size_t avail) {
    if (avail < Finder::kBlockSize) return {};
    const std::uint64_t x = finder_.find(t_, p, end_);
    if (x == kNoCandidate) return {};
    const std::size_t n = source_forward(x, p, avail);
    if (n < Finder::kBlockSize) return {};
    const std::size_t back = source_.match_backward(x, t_ + p, p - literal);
    return {Match::Kind::Copy, back, back + n, x - back - source_.begin(), true};
  }

  // How many bytes of the source from `x` agree with the window from `p` (to its end, `avail`
  // bytes on). The last answer is kept for its diagonal: on one diagonal the answer a byte
  // further is one less, and the scan asks again there (lazy matching) and through the index,
  // which would compare a match of megabytes several times over.
  std::size_t source_forward(std::uint64_t x, std::size_t p, std::size_t avail) {
    const std::int64_t diagonal = static_cast<std::int64_t>(x) - static_cast<std::int64_t>(p);
    if (known_ && diagonal == known_diagonal_ && p >= known_p_ && p - known_p_ <= known_n_)
      return known_n_ - (p - known_p_);
    known_ = true;
    known_diagonal_ = diagonal;
    known_p_ = p;
    known_n_ = source_.match_forward(x, t_ + p, avail);
    return known_n_;
  }

  // The hash of the six bytes at `p`, whose top bits choose a slot of the target table.
  std::uint64_t target_hash(std::size_t p) const {
    return (load64(t_ + p) << (64 - 8 * kTargetKeyBytes)) * 0x9E3779B97F4A7C15;
  }
  std::uint32_t& target_slot(std::uint64_t hash) { return target_table_[hash >> target_shift_]; }
  // The bits of the hash just below those that choose the slot, kept in the slot beside the
  // position: most positions whose six bytes differ are told apart by them without reading the
  // bytes at a random place earlier in the window.
  std::uint32_t target_tag(std::uint64_t hash) const {
    return static_cast<std::uint32_t>(hash >> (target_shift_ - kTargetTagBits)) & kTargetTagMask;
  }

  // The last earlier position in this window that starts with the same six bytes. The slot a
  // few bytes further is fetched into the cache ahead of the scan.
  Match earlier_target(std::size_t p, std::size_t literal, std::size_t avail) {
    if (avail < sizeof(std::uint64_t)) return {};
    if (avail >= kPrefetchDistance + sizeof(std::uint64_t))
      __builtin_prefetch(&target_slot(target_hash(p + kPrefetchDistance)));
    const std::uint64_t hash = target_hash(p);
    std::uint32_t& slot = target_slot(hash);
    const std::uint32_t previous = slot;
    slot = static_cast<std::uint32_t>(p + 1) << kTargetTagBits | target_tag(hash);
    if (previous == 0 || (previous & kTargetTagMask) != target_tag(hash)) return {};
    const std::size_t from = (previous >> kTargetTagBits) - 1;
    const std::size_t n = match_forward(t_ + from, t_ + p, avail);
    if (n < min_target_match_) return {};
    const std::size_t back = match_backward(t_ + from, t_ + p, std::min(from, p - literal));
    return {Match::Kind::Copy, back, back + n, segment_size_ + (from - back), false};
  }

  const SourceWindow& source_;
  Finder& finder_;
  const std::uint8_t* t_;
  std::size_t end_;
  std::uint64_t position_;
  std::uint64_t segment_size_;
  std::optional<std::int64_t>& diagonal_;
  std::size_t min_target_match_;
  int target_shift_ = 64;
  std::vector<std::uint32_t> target_table_;
  // The last comparison of source_forward().
  bool known_ = false;
  std::int64_t known_diagonal_ = 0;
  std::size_t known_p_ = 0;
  std::size_t known_n_ = 0;
};

void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// One target window matched against the segment of the source it copies from.
struct MatchedWindow {
  std::uint64_t segment_begin = 0;
  std::uint64_t segment_size = 0;
  WindowSections sections;
  std::uint64_t matched = 0;  // how many of the window's bytes are not literals
};

// Matches `target`, the window at `position` of the whole target, against the segment `source`
// holds. `diagonal` is the source position minus the target position of the last source copy
// before the window, and after it once matched.
template <typename Finder>
MatchedWindow match_window(const SourceWindow& source, Finder& finder,
                           std::span<const std::uint8_t> target, std::uint64_t position,
                           std::optional<std::int64_t>& diagonal, Secondary secondary) {
  MatchedWindow matched{source.begin(), source.end() - source.begin(), {}, 0};
  InstructionWriter writer(matched.segment_size);
  matched.matched =
      WindowMatcher(source, finder, target, position, diagonal, min_target_match(secondary))
          .run(writer);
  matched.sections = std::move(writer).finish();
  return matched;
}

using Compressors = std::array<SectionCompressor, kSectionKinds>;

// A matched window whose sections are being compressed, one job each.
struct PendingWindow {
  std::uint64_t segment_begin = 0;
  std::uint64_t segment_size = 0;
  std::size_t target_size = 0;
  std::uint32_t checksum = 0;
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

// Writes one window whose sections are compressed: its indicator, its source segment, and its
// delta.
Status write_window(ByteWriter& out, const PendingWindow& w) {
  std::uint8_t compressed = 0;
  std::size_t sections_size = 0;
  for (std::size_t kind = 0; kind < kSectionKinds; ++kind) {
    if (w.compressed[kind]) compressed |= kCompressedBits[kind];
    sections_size += w.sections[kind].size();
  }

  std::vector<std::uint8_t> delta_head;
  put_varint(delta_head, w.target_size);
  delta_head.push_back(compressed);
  for (const auto& section : w.sections) put_varint(delta_head, section.size());
  put_u32_be(delta_head, w.checksum);

  std::vector<std::uint8_t> head;
  head.push_back(
      static_cast<std::uint8_t>(kWindowChecksum | (w.segment_size > 0 ? kWindowSource : 0)));
  if (w.segment_size > 0) {
    put_varint(head, w.segment_size);
    put_varint(head, w.segment_begin);
  }
  put_varint(head, delta_head.size() + sections_size);
  head.insert(head.end(), delta_head.begin(), delta_head.end());
  LB_TRY(out.write(head));
  for (const auto& section : w.sections) LB_TRY(out.write(section));
  return {};
}

// The windows of one delta on their way from the matcher to the writer.
class WindowPipeline {
 public:
  WindowPipeline(ByteWriter& out, const EncodeOptions& options, std::uint64_t target_size)
      : out_(out),
        secondary_(options.secondary),
        announced_size_(options.announce_target_size ? std::optional(target_size) : std::nullopt),
        compressors_{SectionCompressor(options.secondary, kDataSection, target_size),
                     SectionCompressor(options.secondary, kInstSection, target_size),
                     SectionCompressor(options.secondary, kAddrSection, target_size)},
        jobs_(helpers_for(target_size)) {}

  Status write_header() {
    std::vector<std::uint8_t> header(kMagic.begin(), kMagic.end());
    const std::uint8_t app_header = announced_size_ ? kHeaderAppHeader : 0;
    if (secondary_ == Secondary::None) {
      header.push_back(app_header);
    } else {
      header.push_back(kHeaderDecompress | app_header);
      header.push_back(compressor_id(secondary_));
    }
    if (announced_size_) {
      const std::vector<std::uint8_t> text = target_size_header(*announced_size_);
      put_varint(header, text.size());
      header.insert(header.end(), text.begin(), text.end());
    }
    return out_.write(header);
  }

  // Queues the sections of `matched`, the window `target`, for compression; writes the first
  // window queued once kWindowsInFlight are.
  Status add(MatchedWindow matched, std::span<const std::uint8_t> target) {
    PendingWindow& w = pending_.emplace_back();
    w.segment_begin = matched.segment_begin;
    w.segment_size = matched.segment_size;
    w.target_size = target.size();
    w.checksum = adler32(target);
    WindowSections& sections = matched.sections;
    w.sections = {std::move(sections.data), std::move(sections.inst), std::move(sections.addr)};
    start_compressing(jobs_, compressors_, w);
    if (pending_.size() == kWindowsInFlight) return write_first();
    return {};
  }

  // Writes the windows still queued.
  Status finish() {
    while (!pending_.empty()) LB_TRY(write_first());
    return {};
  }

 private:
  Status write_first() {
    for (const JobQueue::Job& job : pending_.front().compressing) jobs_.wait(job);
    LB_TRY(write_window(out_, pending_.front()));
    pending_.pop_front();
    return {};
  }

  ByteWriter& out_;
  Secondary secondary_;
  std::optional<std::uint64_t> announced_size_;
  Compressors compressors_;
  std::deque<PendingWindow> pending_;
  // Last, so that it stops its helper before the windows and compressors it uses go.
  JobQueue jobs_;
};

// Calls `each` with every window of the target in order and its position; an empty target has
// one empty window, as xdelta3 writes it.
Status for_each_target_window(
    ByteReader& target, std::size_t window_size,
    const std::function<Status(std::span<const std::uint8_t>, std::uint64_t)>& each) {
  const std::uint64_t size = target.size();
  std::vector<std::uint8_t> buffer;
  if (target.data() == nullptr)
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, window_size)));
  std::uint64_t position = 0;
  do {
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(window_size, size - position));
    std::span<const std::uint8_t> window;
    if (target.data() != nullptr) {
      window = std::span(target.data() + position, length);
    } else {
      const std::span<std::uint8_t> into(buffer.data(), length);
      LB_TRY(target.read_at(position, into));
      window = into;
    }
    LB_TRY(each(window, position));
    position += length;
  } while (position < size);
  return {};
}

// The first piece of the source window for the target window of `length` bytes at `position`:
// the window is placed so that where the target window aligns with the source (along the last
// copy's diagonal, or at the same position before any copy) lies in its middle.
std::uint64_t first_piece(const SourceWindow& source, std::uint64_t position, std::size_t length,
                          const std::optional<std::int64_t>& diagonal) {
  const std::uint64_t span = source.pieces() * source.piece_size();
  const std::uint64_t margin = span > length ? (span - length) / 2 : 0;
  const std::int64_t aligned = static_cast<std::int64_t>(position) + diagonal.value_or(0);
  const std::int64_t start = std::max<std::int64_t>(aligned - static_cast<std::int64_t>(margin), 0);
  const std::uint64_t count =
      (source.source_size() + source.piece_size() - 1) / source.piece_size();
  const std::uint64_t last_first = count > source.pieces() ? count - source.pieces() : 0;
  return std::min(static_cast<std::uint64_t>(start) / source.piece_size(), last_first);
}

// A source larger than the source window: the window that moves with the target, its index,
// and the anchors that find the target again where the window lost it.
class MovingSource {
 public:
  MovingSource(ByteReader& source, const EncodeOptions& options)
      : reader_(source),
        secondary_(options.secondary),
        window_(source, options.source_piece,
                static_cast<std::size_t>(options.source_window / options.source_piece)),
        index_(window_) {}

  // Matches `target`, the window at `position`, against the source window placed where the
  // diagonal says it came from. When more than half of it is left as literals there, the
  // anchors its bytes hold say where else it came from most, and it is matched there too: the
  // match with fewer literals is kept.
  Result<MatchedWindow> match(std::span<const std::uint8_t> target, std::uint64_t position,
                              std::optional<std::int64_t>& diagonal) {
    // An empty target's window copies nothing and has no segment.
    if (target.empty()) return MatchedWindow{0, 0, InstructionWriter(0).finish(), 0};
    LB_TRY(place(first_piece(window_, position, target.size(), diagonal)));
    MatchedWindow matched = match_here(target, position, diagonal);
    if (2 * matched.matched >= target.size()) return matched;

    LB_ASSIGN_OR_RETURN(const std::optional<std::int64_t> anchored,
                        anchored_diagonal(target, position));
    if (!anchored) return matched;
    const std::uint64_t first = first_piece(window_, position, target.size(), anchored);
    if (first * window_.piece_size() == window_.begin()) return matched;
    LB_TRY(place(first));
    std::optional<std::int64_t> again = anchored;
    MatchedWindow rematched = match_here(target, position, again);
    if (rematched.matched <= matched.matched) return matched;
    diagonal = again;
    return rematched;
  }

 private:
  Status place(std::uint64_t first) {
    return window_.hold(
        first, [this](std::uint64_t at, std::span<const std::uint8_t>) { index_.entered(at); });
  }

  MatchedWindow match_here(std::span<const std::uint8_t> target, std::uint64_t position,
                           std::optional<std::int64_t>& diagonal) {
    StrideFinder finder(index_, window_);
    return match_window(window_, finder, target, position, diagonal, secondary_);
  }

  // The diagonal (source position minus target position) that most of the anchors in `target`
  // lie on, of the first kMaxAnchorHits found (the first of them where several are as many);
  // nothing when it holds none. The anchors are read the first time.
  Result<std::optional<std::int64_t>> anchored_diagonal(std::span<const std::uint8_t> target,
                                                        std::uint64_t position) {
    if (!anchors_) {
      LB_ASSIGN_OR_RETURN(AnchorIndex anchors, AnchorIndex::read(reader_));
      anchors_.emplace(std::move(anchors));
    }
    std::vector<std::int64_t> hits;
    for (std::size_t p = 0; p + AnchorIndex::kBlockSize <= target.size(); ++p) {
      const std::uint64_t x = anchors_->find(target.data() + p);
      if (x == AnchorIndex::kNone) continue;
      hits.push_back(static_cast<std::int64_t>(x) - static_cast<std::int64_t>(position + p));
      if (hits.size() == kMaxAnchorHits) break;
    }
    if (hits.empty()) return std::optional<std::int64_t>();
    std::unordered_map<std::int64_t, std::size_t> counts;
    for (const std::int64_t d : hits) ++counts[d];
    std::int64_t most = hits.front();
    for (const std::int64_t d : hits) {
      if (counts[d] > counts[most]) most = d;
    }
    return std::optional<std::int64_t>(most);
  }

  // Enough anchors to tell the diagonal that most of a window lies on from the few that a
  // block repeated elsewhere gives, and few enough to count at once.
  static constexpr std::size_t kMaxAnchorHits = 4096;

  ByteReader& reader_;
  Secondary secondary_;
  SourceWindow window_;
  LazyWindowIndex index_;
  std::optional<AnchorIndex> anchors_;
};

Status check_options(const EncodeOptions& options) {
  if (options.window_size == 0 || options.window_size > kMaxWindowSize) {
    return ErrorChain::message(
        fmt::format("VCDIFF: a window size of {} bytes is out of range (1 to {})",
                    options.window_size, kMaxWindowSize));
  }
  if (options.source_window == 0 || options.source_window > kMaxSourceWindow) {
    return ErrorChain::message(
        fmt::format("VCDIFF: a source window of {} bytes is out of range (1 to {})",
                    options.source_window, kMaxSourceWindow));
  }
  if (options.source_piece == 0 || options.source_piece > options.source_window) {
    return ErrorChain::message(fmt::format(
        "VCDIFF: a source piece of {} bytes is out of range (1 to the source window, {})",
        options.source_piece, options.source_window));
  }
  return {};
}

}  // namespace

Status encode(ByteReader& source, ByteReader& target, ByteWriter& out,
              const EncodeOptions& options) {
  LB_TRY(check_options(options));
  WindowPipeline pipeline(out, options, target.size());
  LB_TRY(pipeline.write_header());
  std::optional<std::int64_t> diagonal;
  if (source.size() <= options.source_window) {
    SourceWindow whole(source, source.size(), 1);
    LB_TRY(whole.hold(0, [](std::uint64_t, std::span<const std::uint8_t>) {}));
    const SourceIndex index(whole.piece(0));
    const auto each = [&](std::span<const std::uint8_t> window, std::uint64_t position) {
      SampledFinder finder(index);
      return pipeline.add(
          match_window(whole, finder, window, position, diagonal, options.secondary), window);
    };
    LB_TRY(for_each_target_window(target, options.window_size, each));
    return pipeline.finish();
  }
  MovingSource moving(source, options);
  const auto each = [&](std::span<const std::uint8_t> window, std::uint64_t position) -> Status {
    LB_ASSIGN_OR_RETURN(MatchedWindow matched, moving.match(window, position, diagonal));
    return pipeline.add(std::move(matched), window);
  };
  LB_TRY(for_each_target_window(target, options.window_size, each));
  return pipeline.finish();
}

Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> source,
                                         std::span<const std::uint8_t> target,
                                         const EncodeOptions& options) {
  MemoryReader source_reader(source);
  MemoryReader target_reader(target);
  std::vector<std::uint8_t> out;
  VectorWriter writer(out);
  LB_TRY(encode(source_reader, target_reader, writer, options));
  return out;
}

std::uint64_t encode_memory(std::uint64_t source_size, std::uint64_t target_size,
                            const EncodeOptions& options) {
  const std::uint64_t window = std::min<std::uint64_t>(options.window_size, target_size);
  const std::uint64_t windows =
      std::max<std::uint64_t>(1, (target_size + options.window_size - 1) / options.window_size);
  std::uint64_t total = 0;
  if (source_size <= options.source_window) {
    total += source_size + SourceIndex::table_bytes(source_size);
  } else {
    // Besides the window and its index: the anchors, and the sections of a window matched a
    // second time where the anchors point.
    const std::uint64_t held = options.source_window / options.source_piece * options.source_piece;
    total += held + WindowIndex::table_bytes(held) + AnchorIndex::memory() + 2 * window;
  }
  // The target window and its table of earlier positions.
  total += window + (std::uint64_t{4} << target_table_bits(static_cast<std::size_t>(window)));
  // The sections of the windows in flight: the data at most a window, the instructions and
  // addresses about as much at worst.
  total += std::min<std::uint64_t>(kWindowsInFlight, windows) * 2 * window;
  // The compressors: data sections of different windows are compressed at once, one on each
  // thread; the instructions' and the addresses' each go on from window to window.
  const auto section = static_cast<std::size_t>(window);
  const auto whole = static_cast<std::size_t>(target_size);
  const std::uint64_t threads = std::min<std::uint64_t>(1 + helpers_for(whole), windows);
  total += threads * SectionCompressor::memory(options.secondary, kDataSection, section, whole);
  total += SectionCompressor::memory(options.secondary, kInstSection, section, whole);
  total += SectionCompressor::memory(options.secondary, kAddrSection, section, whole);
  return total;
}

}  // namespace lumbrake::vcdiff
