// Helpers of the VCDIFF tests: deterministic test data, file pairs of old and new content, and
// running xdelta3 (the independent reference) on them.
//
// Thread safety: for one test thread.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace lumbrake::vcdiff::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kXdelta3 = "/usr/bin/xdelta3";

inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Text-like bytes: words from a small vocabulary, compressible but not repetitive.
inline Bytes text_bytes(std::size_t n, std::uint32_t seed) {
  static constexpr const char* kWords[] = {"patch ", "window ", "source ", "target ",  "delta ",
                                           "copy ",  "add ",    "run ",    "address ", "cache\n"};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const std::string word = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), word.begin(), word.end());
  }
  out.resize(n);
  return out;
}

inline void append(Bytes& out, const Bytes& part, std::size_t from = 0, std::size_t n = SIZE_MAX) {
  n = std::min(n, part.size() - from);
  out.insert(out.end(), part.begin() + static_cast<std::ptrdiff_t>(from),
             part.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// `old_content` with edits: a few bytes changed every `stride` bytes, a block inserted in the
// middle and the last eighth moved to the front.
inline Bytes edited(const Bytes& old_content, std::size_t stride, std::uint32_t seed) {
  Bytes changed = old_content;
  std::mt19937 rng(seed);
  for (std::size_t i = stride / 2; i < changed.size(); i += stride) {
    changed[i] = static_cast<std::uint8_t>(rng());
  }
  const std::size_t tail = changed.size() - changed.size() / 8;
  Bytes out;
  append(out, changed, tail);
  append(out, changed, 0, tail / 2);
  append(out, random_bytes(300, seed + 1));
  append(out, changed, tail / 2, tail - tail / 2);
  return out;
}

inline Bytes read_bytes(const std::filesystem::path& path) {
  const std::string text = test_support::read_file(path);
  return Bytes(text.begin(), text.end());
}

// Runs a shell command line made of test-owned paths and fixed options; returns its exit status.
inline int run_command(const std::string& command) {
  const int status = std::system((command + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The delta `xdelta3 -e <options> -s OLD NEW` writes, made in `dir`.
inline Bytes xdelta3_encode(const test_support::TempDir& dir, const Bytes& old_content,
                            const Bytes& new_content, const std::string& options) {
  test_support::write_file(dir / "old", old_content);
  test_support::write_file(dir / "new", new_content);
  const std::string command = std::string(kXdelta3) + " -e -f " + options + " -s " +
                              (dir / "old").string() + " " + (dir / "new").string() + " " +
                              (dir / "delta").string();
  if (run_command(command) != 0) throw std::runtime_error("xdelta3 failed: " + command);
  return read_bytes(dir / "delta");
}

// What `xdelta3 -d -s OLD DELTA` makes of `delta`, or nothing when it refuses it.
inline std::optional<Bytes> xdelta3_decode(const test_support::TempDir& dir,
                                           const Bytes& old_content, const Bytes& delta) {
  test_support::write_file(dir / "old", old_content);
  test_support::write_file(dir / "delta", delta);
  const std::string command = std::string(kXdelta3) + " -d -f -s " + (dir / "old").string() + " " +
                              (dir / "delta").string() + " " + (dir / "decoded").string();
  if (run_command(command) != 0) return std::nullopt;
  return read_bytes(dir / "decoded");
}

}  // namespace lumbrake::vcdiff::testing
