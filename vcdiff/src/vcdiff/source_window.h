// SourceWindow: the bytes of a source that the encoder compares the target with, held in memory
// a piece at a time.
//
// The source is cut into pieces of `piece_size` bytes (the last one may be shorter). The window
// is a run of at most `pieces` consecutive pieces; hold() moves it, reading the pieces that enter
// it into the slots of those that left, and keeping the pieces it still covers. A source that the
// reader holds in memory (ByteReader::data()) is used where it is: nothing is read or copied. A
// source held whole is one piece.
//
// Thread safety: one thread at a time; the reader is used by hold() alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/result.h"
#include "vcdiff/io.h"

namespace lumbrake::vcdiff {

class SourceWindow {
 public:
  SourceWindow(ByteReader& source, std::uint64_t piece_size, std::size_t pieces);

  std::uint64_t source_size() const { return source_size_; }
  std::uint64_t piece_size() const { return piece_size_; }
  std::size_t pieces() const { return slots_.size(); }

  // The window, [begin(), end()) of the source; empty until hold() is called.
  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return end_; }

  // Moves the window to the pieces from `first` on (as many as the window holds and the source
  // has) and calls `entered` with the position and bytes of each piece it did not hold before.
  // On failure (a piece cannot be read) the window is empty.
  Status hold(std::uint64_t first,
              const std::function<void(std::uint64_t, std::span<const std::uint8_t>)>& entered);

  // The bytes of piece `index`, which the window holds.
  std::span<const std::uint8_t> piece(std::uint64_t index) const;

  // How many bytes from `position` (inside the window) agree with those from `target`: at most
  // `limit`, and none past the window's end.
  std::size_t match_forward(std::uint64_t position, const std::uint8_t* target,
                            std::size_t limit) const;
  // How many bytes just before `position` agree with those just before `target`: at most
  // `limit`, and none before the window's beginning.
  std::size_t match_backward(std::uint64_t position, const std::uint8_t* target,
                             std::size_t limit) const;

 private:
  static constexpr std::uint64_t kNoPiece = ~std::uint64_t{0};

  struct Slot {
    std::uint64_t piece = kNoPiece;
    std::vector<std::uint8_t> buffer;  // the piece's bytes, when they are read
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
  };

  const Slot& slot_of(std::uint64_t position) const {
    return slots_[static_cast<std::size_t>(position / piece_size_ % slots_.size())];
  }

  ByteReader& source_;
  std::uint64_t source_size_;
  std::uint64_t piece_size_;
  const std::uint8_t* in_memory_;  // the whole source, when the reader holds it
  std::vector<Slot> slots_;        // piece i is in slot i % pieces()
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace lumbrake::vcdiff
