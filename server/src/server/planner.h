// The plan: what a client must do to turn the files its manifest names into the release.
//
//  - a path the release lacks: Remove (only for a path that is a plain relative path: the
//    server never echoes a path that could point outside the client's directory);
//  - a path whose content already equals the release's: nothing;
//  - a path whose old content the server holds (the release or a previous one has a file with
//    the client's digest): Patch with a delta, or with the whole file where the delta would not
//    be smaller or cannot be had (the encode failed: the plan says why);
//  - anything else: Add the whole file.
// Removals come first, so that a file may give way to a directory of the same name and back.
//
// Thread safety: plan_patches and fetch_deltas are blocking functions (they may encode deltas,
// on several threads at once); a DeltaSource must allow calls from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/manifest.h"
#include "common/result.h"
#include "server/release.h"

namespace lumbrake::server {

// Where a delta from one content to another is kept, and its size.
struct StoredDelta {
  std::filesystem::path file;
  std::uint64_t size = 0;
  // How long it took to encode, when it was encoded for this request (not found stored).
  std::optional<double> encode_seconds{};
};

class DeltaSource {
 public:
  virtual ~DeltaSource() = default;
  // The delta that turns `old_file` (content `old_digest`) into `new_file` (`new_digest`).
  virtual Result<StoredDelta> delta(const std::filesystem::path& old_file, const Digest& old_digest,
                                    const std::filesystem::path& new_file,
                                    const Digest& new_digest) = 0;

 protected:
  DeltaSource() = default;
  DeltaSource(const DeltaSource&) = default;
  DeltaSource& operator=(const DeltaSource&) = default;
};

// One delta to get from a DeltaSource.
struct DeltaRequest {
  std::filesystem::path old_file;
  Digest old_digest;
  std::filesystem::path new_file;
  Digest new_digest;

  friend bool operator==(const DeltaRequest&, const DeltaRequest&) = default;
};

// The delta of every request, in the requests' order, fetched on up to `threads` threads at once
// (at least one). A failure is its request's alone: the others are fetched all the same.
std::vector<Result<StoredDelta>> fetch_deltas(std::span<const DeltaRequest> requests,
                                              DeltaSource& deltas, std::size_t threads);

struct PlannedOperation {
  enum class Kind : std::uint8_t { Remove, Add, PatchFull, PatchDelta };
  Kind kind = Kind::Add;
  ManifestPath path;
  std::filesystem::path data;  // the file whose bytes are sent (none for Remove)
  std::uint64_t bytes = 0;     // how many bytes that is

  friend bool operator==(const PlannedOperation&, const PlannedOperation&) = default;
};

struct Plan {
  std::vector<PlannedOperation> operations;
  std::uint64_t patch_bytes = 0;  // the bytes of every operation's data together
  // Why the files that would have gone as deltas go whole: one error a failed delta.
  std::vector<ErrorChain> delta_failures;
};

struct PreparedDeltas {
  std::size_t ready = 0;             // deltas stored, now or before
  std::vector<ErrorChain> failures;  // one a delta that could not be had
};

// Fetches the delta of every change since the previous releases (encoding what is not stored
// yet), on up to `threads` threads at once, so that their clients never wait for an encode. A
// delta that fails is left out: its clients get the whole file.
PreparedDeltas prepare_deltas(const Release& release, DeltaSource& deltas, std::size_t threads);

// The deltas the plan needs are fetched on up to `threads` threads at once.
Plan plan_patches(const Manifest& client, const Release& release, DeltaSource& deltas,
                  std::size_t threads = 1);

}  // namespace lumbrake::server
