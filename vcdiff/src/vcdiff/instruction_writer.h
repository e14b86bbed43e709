// InstructionWriter: turns one window's ADD, RUN and COPY instructions into the three sections
// of the delta with the default code table and the address caches.
//
// Each COPY address gets the cheapest of the modes the caches offer at that point, and an ADD of
// 1-4 bytes followed by a short COPY (or a COPY of 4 followed by an ADD of 1) shares one code,
// as the default table allows. Instructions are given in target order; finish() returns the
// sections once the window is complete.
//
// Thread safety: one thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vcdiff/format.h"

namespace lumbrake::vcdiff {

struct WindowSections {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> inst;
  std::vector<std::uint8_t> addr;
};

class InstructionWriter {
 public:
  // `segment_size`: the length of the window's source segment, where the target's addresses
  // begin.
  explicit InstructionWriter(std::uint64_t segment_size);

  void add(std::span<const std::uint8_t> bytes);
  void run(std::uint8_t byte, std::size_t size);
  // Copies `size` bytes from `address` in the string of source segment and target window.
  void copy(std::uint64_t address, std::size_t size);

  WindowSections finish() &&;

 private:
  // An instruction whose code is not written yet because the next one may share it.
  struct Pending {
    Op op;
    std::size_t size;
    std::uint8_t mode;
  };

  void emit(CodeHalf first_half, std::size_t size);
  void flush();

  std::uint64_t here_;
  AddressCache cache_;
  std::optional<Pending> pending_;
  WindowSections sections_;
};

}  // namespace lumbrake::vcdiff
