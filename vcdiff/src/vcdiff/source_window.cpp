#include "vcdiff/source_window.h"

#include <algorithm>
#include <utility>

#include "vcdiff/match.h"

namespace lumbrake::vcdiff {

SourceWindow::SourceWindow(ByteReader& source, std::uint64_t piece_size, std::size_t pieces)
    : source_(source),
      source_size_(source.size()),
      piece_size_(std::max<std::uint64_t>(piece_size, 1)),
      in_memory_(source.data()),
      slots_(std::max<std::size_t>(pieces, 1)) {}

Status SourceWindow::hold(
    std::uint64_t first,
    const std::function<void(std::uint64_t, std::span<const std::uint8_t>)>& entered) {
  const std::uint64_t count = (source_size_ + piece_size_ - 1) / piece_size_;
  const std::uint64_t last = std::min<std::uint64_t>(first + slots_.size(), count);
  begin_ = end_ = 0;
  for (std::uint64_t index = first; index < last; ++index) {
    Slot& slot = slots_[static_cast<std::size_t>(index % slots_.size())];
    if (slot.piece == index) continue;
    const std::uint64_t position = index * piece_size_;
    slot.piece = kNoPiece;
    slot.size = static_cast<std::size_t>(std::min(piece_size_, source_size_ - position));
    if (in_memory_ != nullptr) {
      slot.bytes = in_memory_ + position;
    } else {
      slot.buffer.resize(slot.size);
      LB_TRY(source_.read_at(position, slot.buffer));
      slot.bytes = slot.buffer.data();
    }
    slot.piece = index;
    entered(position, std::span(slot.bytes, slot.size));
  }
  if (first < last) {
    begin_ = first * piece_size_;
    end_ = std::min(last * piece_size_, source_size_);
  }
  return {};
}

std::span<const std::uint8_t> SourceWindow::piece(std::uint64_t index) const {
  const Slot& slot = slot_of(index * piece_size_);
  return {slot.bytes, slot.size};
}

namespace {

// Runs a comparison piece by piece: `step(n, left)` compares the next piece's part, after `n`
// bytes that agree and with `left` to go at most, and returns how many bytes of it agree and how
// many it had. The comparison ends at the first part that does not agree whole.
template <typename Step>
std::size_t across_pieces(std::size_t limit, const Step& step) {
  std::size_t n = 0;
  while (n < limit) {
    const auto [agree, room] = step(n, limit - n);
    n += agree;
    if (agree < room) break;
  }
  return n;
}

}  // namespace

std::size_t SourceWindow::match_forward(std::uint64_t position, const std::uint8_t* target,
                                        std::size_t limit) const {
  limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, end_ - position));
  if (in_memory_ != nullptr) return vcdiff::match_forward(in_memory_ + position, target, limit);
  return across_pieces(limit, [&](std::size_t n, std::size_t left) {
    const Slot& slot = slot_of(position + n);
    const auto offset = static_cast<std::size_t>((position + n) % piece_size_);
    const std::size_t room = std::min(left, slot.size - offset);
    return std::pair(vcdiff::match_forward(slot.bytes + offset, target + n, room), room);
  });
}

std::size_t SourceWindow::match_backward(std::uint64_t position, const std::uint8_t* target,
                                         std::size_t limit) const {
  limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, position - begin_));
  if (in_memory_ != nullptr) return vcdiff::match_backward(in_memory_ + position, target, limit);
  return across_pieces(limit, [&](std::size_t n, std::size_t left) {
    // The part of the piece that holds the byte just before position - n, up to that byte.
    const std::uint64_t before = position - n - 1;
    const Slot& slot = slot_of(before);
    const auto end = static_cast<std::size_t>(before % piece_size_) + 1;
    const std::size_t room = std::min(left, end);
    return std::pair(vcdiff::match_backward(slot.bytes + end, target - n, room), room);
  });
}

}  // namespace lumbrake::vcdiff
