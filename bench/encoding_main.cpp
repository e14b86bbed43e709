// Encodes and decodes a CurrentManifest of 100,000 realistic entries with a reused encoder and
// decoder (as a channel uses them), and copies the same number of bytes with memcpy as the
// reference. Times are the best of several runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocol/encoding.h"
#include "protocol/messages.h"

namespace {

constexpr std::size_t kEntries = 100000;
constexpr int kRuns = 15;
constexpr int kCopyRuns = 200;

// The entries are allocated in key order, as in a manifest decoded from a frame or loaded from
// the cache file; walking a map whose nodes are scattered over the heap costs more.
lumbrake::Manifest realistic_manifest() {
  static constexpr const char* kAreas[] = {"data/textures", "data/models",  "data/sounds",
                                           "data/maps",     "data/scripts", "locale"};
  static constexpr const char* kNames[] = {"rock",  "tree",  "grass", "wall", "door",
                                           "crate", "water", "sky",   "npc",  "ui"};
  static constexpr const char* kExtensions[] = {".png", ".dds", ".ogg", ".mdl", ".lua", ".json"};
  std::mt19937_64 rng(42);
  std::vector<std::pair<std::string, lumbrake::ManifestEntry>> entries;
  for (std::size_t i = 0; i < kEntries; ++i) {
    // Level and number come from the index, so every path is different.
    std::string path = fmt::format("{}/level{:02}/{}_{:04}{}", kAreas[rng() % std::size(kAreas)],
                                   i / 2500, kNames[rng() % std::size(kNames)], i % 2500,
                                   kExtensions[rng() % std::size(kExtensions)]);
    lumbrake::ManifestEntry entry;
    for (auto& b : entry.digest.bytes) b = static_cast<std::uint8_t>(rng());
    // Sizes spread over 100 bytes to 100 MB, most of them small.
    const double exponent = std::uniform_real_distribution<double>(2.0, 8.0)(rng);
    entry.size = static_cast<std::uint64_t>(std::pow(10.0, exponent));
    entries.emplace_back(std::move(path), entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  lumbrake::Manifest manifest;
  for (auto& [path, entry] : entries) {
    manifest.entries.emplace_hint(manifest.entries.end(), lumbrake::ManifestPath{std::move(path)},
                                  entry);
  }
  return manifest;
}

template <typename F>
double best_seconds(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main() {
  const lumbrake::Message message = lumbrake::msg::CurrentManifest{realistic_manifest()};
  if (std::get<lumbrake::msg::CurrentManifest>(message).manifest.entries.size() != kEntries) {
    std::fprintf(stderr, "the generated paths are not unique\n");
    return 1;
  }
  lumbrake::MessageEncoder encoder;
  lumbrake::MessageDecoder decoder;

  std::span<const std::uint8_t> encoded;
  const double encode_s = best_seconds(kRuns, [&] { encoded = encoder.encode(message); });
  const std::vector<std::uint8_t> payload(encoded.begin(), encoded.end());

  // Only decode() is timed: not the check, nor freeing the previous result.
  std::optional<lumbrake::Result<lumbrake::Message>> decoded;
  double decode_s = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    decoded.reset();
    const auto start = std::chrono::steady_clock::now();
    decoded.emplace(decoder.decode(payload));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    decode_s = std::min(decode_s, took.count());
  }
  if (!*decoded || **decoded != message) {
    std::fprintf(stderr, "decoding did not give the manifest back\n");
    return 1;
  }

  std::vector<std::uint8_t> copy(payload.size());
  const double memcpy_s = best_seconds(kCopyRuns, [&] {
    std::memcpy(copy.data(), payload.data(), payload.size());
    asm volatile("" : : "r"(copy.data()) : "memory");  // keep the copy
  });

  std::printf("entries               %zu\n", kEntries);
  std::printf("payload               %zu bytes (%.2f bytes per entry)\n", payload.size(),
              static_cast<double>(payload.size()) / kEntries);
  std::printf("encode                %.3f ms (%.1f ns per entry)\n", encode_s * 1e3,
              encode_s * 1e9 / kEntries);
  std::printf("decode                %.3f ms (%.1f ns per entry)\n", decode_s * 1e3,
              decode_s * 1e9 / kEntries);
  std::printf("memcpy of the payload %.3f ms\n", memcpy_s * 1e3);
  std::printf("ratio %.1f\n", decode_s / memcpy_s);
  return 0;
}
