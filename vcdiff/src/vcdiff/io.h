// Where the coders read their inputs and write their outputs a piece at a time, so that neither
// needs a whole file in memory:
//   ByteReader  bytes by position (the source of a delta, the target being encoded);
//   ByteWriter  bytes appended in order (a delta being encoded, a target being decoded).
// Each comes backed by memory or by a file descriptor.
//
// Thread safety: one thread at a time per object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/result.h"

namespace lumbrake::vcdiff {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` with the bytes at [position, position + out.size()), which must lie within
  // size(); an error when they cannot be read whole (the file is shorter than it was).
  virtual Status read_at(std::uint64_t position, std::span<std::uint8_t> out) = 0;
  // All size() bytes when the reader holds them in memory (for as long as it lives), so that a
  // coder can use them where they are instead of reading copies; null otherwise.
  virtual const std::uint8_t* data() const { return nullptr; }
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Appends `bytes` whole.
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
};

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Status read_at(std::uint64_t position, std::span<std::uint8_t> out) override;
  const std::uint8_t* data() const override { return bytes_.data(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

class VectorWriter final : public ByteWriter {
 public:
  explicit VectorWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  Status write(std::span<const std::uint8_t> bytes) override;

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads an open file by position (pread); `size` is the size the file is taken to have. The
// descriptor stays the caller's. Errors name `path`.
class FileReader final : public ByteReader {
 public:
  FileReader(int fd, std::uint64_t size, std::filesystem::path path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  std::uint64_t size() const override { return size_; }
  Status read_at(std::uint64_t position, std::span<std::uint8_t> out) override;

 private:
  int fd_;
  std::uint64_t size_;
  std::filesystem::path path_;
};

// Appends to an open file at its current offset, in calls of at most kWriteCall bytes. The
// descriptor stays the caller's. Errors name `path`.
class FileWriter final : public ByteWriter {
 public:
  static constexpr std::size_t kWriteCall = std::size_t{64} << 10;
  FileWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Status write(std::span<const std::uint8_t> bytes) override;
  std::uint64_t written() const { return written_; }

 private:
  int fd_;
  std::filesystem::path path_;
  std::uint64_t written_ = 0;
};

}  // namespace lumbrake::vcdiff
