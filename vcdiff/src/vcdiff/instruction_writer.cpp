#include "vcdiff/instruction_writer.h"

namespace lumbrake::vcdiff {

namespace {

// The largest size a code of the default table carries, and the largest ADD size in a pair.
constexpr std::size_t kMaxCodeSize = 18;
constexpr std::size_t kMaxPairedAdd = 4;

// The default code table inverted: the code for an instruction or a pair, or -1 when there is
// none. Single instructions with size 0 are the codes whose size follows as a varint.
struct Opcodes {
  using Sizes = std::array<std::int16_t, kMaxCodeSize + 1>;
  std::array<std::array<Sizes, kModeCount>, 4> single;
  std::array<std::array<std::array<std::int16_t, kModeCount>, kMaxCodeSize + 1>, kMaxPairedAdd + 1>
      add_copy;  // [add size][copy size][mode]
  std::array<std::array<std::array<std::int16_t, kMaxPairedAdd + 1>, kModeCount>, kMaxCodeSize + 1>
      copy_add;  // [copy size][mode][add size]
};

Opcodes invert(const CodeTable& table) {
  Opcodes codes{};
  for (auto& modes : codes.single) {
    for (auto& sizes : modes) sizes.fill(-1);
  }
  for (auto& sizes : codes.add_copy) {
    for (auto& modes : sizes) modes.fill(-1);
  }
  for (auto& modes : codes.copy_add) {
    for (auto& sizes : modes) sizes.fill(-1);
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto code = static_cast<std::int16_t>(i);
    const CodeHalf& a = table[i].first;
    const CodeHalf& b = table[i].second;
    if (b.op == Op::Noop) {
      codes.single[static_cast<std::size_t>(a.op)][a.mode][a.size] = code;
    } else if (a.op == Op::Add && b.op == Op::Copy) {
      codes.add_copy[a.size][b.size][b.mode] = code;
    } else if (a.op == Op::Copy && b.op == Op::Add) {
      codes.copy_add[a.size][a.mode][b.size] = code;
    }
  }
  return codes;
}

const Opcodes& opcodes() {
  static const Opcodes codes = invert(default_code_table());
  return codes;
}

struct Address {
  std::uint8_t mode;
  std::uint64_t value;  // the varint, or for a same mode the byte
};

// The mode that writes `address` in the fewest bytes.
Address cheapest_address(const AddressCache& cache, std::uint64_t address, std::uint64_t here) {
  Address best{kModeSelf, address};
  std::size_t best_cost = varint_size(address);
  const auto consider = [&](std::uint8_t mode, std::uint64_t value, std::size_t cost) {
    if (cost < best_cost) {
      best = {mode, value};
      best_cost = cost;
    }
  };
  consider(kModeHere, here - address, varint_size(here - address));
  for (std::size_t slot = 0; slot < kNearSlots; ++slot) {
    if (address >= cache.near(slot)) {
      const std::uint64_t offset = address - cache.near(slot);
      consider(static_cast<std::uint8_t>(kFirstNearMode + slot), offset, varint_size(offset));
    }
  }
  const std::size_t index = address % (kSameSlots * 256);
  if (cache.same(index) == address) {
    consider(static_cast<std::uint8_t>(kFirstSameMode + index / 256), index % 256, 1);
  }
  return best;
}

}  // namespace

InstructionWriter::InstructionWriter(std::uint64_t segment_size) : here_(segment_size) {
  cache_.reset();
}

void InstructionWriter::add(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  sections_.data.insert(sections_.data.end(), bytes.begin(), bytes.end());
  here_ += bytes.size();
  if (pending_ && pending_->op == Op::Copy && bytes.size() <= kMaxPairedAdd) {
    const std::int16_t code = opcodes().copy_add[pending_->size][pending_->mode][bytes.size()];
    if (code >= 0) {
      sections_.inst.push_back(static_cast<std::uint8_t>(code));
      pending_.reset();
      return;
    }
  }
  flush();
  if (bytes.size() <= kMaxPairedAdd) {
    pending_ = Pending{Op::Add, bytes.size(), 0};
  } else {
    emit({Op::Add, 0, 0}, bytes.size());
  }
}

void InstructionWriter::run(std::uint8_t byte, std::size_t size) {
  if (size == 0) return;
  sections_.data.push_back(byte);
  here_ += size;
  flush();
  emit({Op::Run, 0, 0}, size);
}

void InstructionWriter::copy(std::uint64_t address, std::size_t size) {
  if (size == 0) return;
  const Address chosen = cheapest_address(cache_, address, here_);
  if (chosen.mode >= kFirstSameMode) {
    sections_.addr.push_back(static_cast<std::uint8_t>(chosen.value));
  } else {
    put_varint(sections_.addr, chosen.value);
  }
  cache_.update(address);
  here_ += size;
  if (pending_ && pending_->op == Op::Add && size <= kMaxCodeSize) {
    const std::int16_t code = opcodes().add_copy[pending_->size][size][chosen.mode];
    if (code >= 0) {
      sections_.inst.push_back(static_cast<std::uint8_t>(code));
      pending_.reset();
      return;
    }
  }
  flush();
  if (size <= kMaxCodeSize && opcodes().copy_add[size][chosen.mode][1] >= 0) {
    pending_ = Pending{Op::Copy, size, chosen.mode};
  } else {
    emit({Op::Copy, 0, chosen.mode}, size);
  }
}

WindowSections InstructionWriter::finish() && {
  flush();
  return std::move(sections_);
}

void InstructionWriter::emit(CodeHalf half, std::size_t size) {
  const auto& sizes = opcodes().single[static_cast<std::size_t>(half.op)][half.mode];
  const std::int16_t sized = size <= kMaxCodeSize ? sizes[size] : -1;
  if (sized >= 0) {
    sections_.inst.push_back(static_cast<std::uint8_t>(sized));
    return;
  }
  sections_.inst.push_back(static_cast<std::uint8_t>(sizes[0]));
  put_varint(sections_.inst, size);
}

void InstructionWriter::flush() {
  if (!pending_) return;
  emit({pending_->op, 0, pending_->mode}, pending_->size);
  pending_.reset();
}

}  // namespace lumbrake::vcdiff
