// The plan: what a client must do to turn the files its manifest names into the release.
//
//  - a path the release lacks: Remove (only for a path that is a plain relative path: the
//    server never echoes a path that could point outside the client's directory);
//  - a path whose content already equals the release's: nothing;
//  - a path whose old content a previous release held (the client's digest is one of theirs):
//    Patch with a delta, or with the whole file where the delta would not be smaller or cannot
//    be had (the encode failed: the plan says why);
//  - anything else (content the server never published before, the current release's own
//    content at another path): Add the whole file.
// Removals come first, so that a file may give way to a directory of the same name and back.
//
// A plan takes the deltas that are stored already; of those that are not it names a few,
// `Plan::wanted`, for its session to have encoded (the largest files first), and sends the rest
// whole: what one client can make the server encode is bounded whatever its manifest says.
//
// Thread safety: plan_patches is a plain function; prepare_deltas and fetch_deltas are blocking
// (they encode deltas, on several threads at once); a DeltaSource must allow calls from several
// threads at once.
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
  // The delta from `old_digest` to `new_digest` if one is stored; nothing is encoded.
  virtual std::optional<StoredDelta> stored(const Digest& old_digest, const Digest& new_digest) = 0;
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

// One operation, small: a session holds its plan from the offer until the client asks for it,
// which an idle client may never do.
struct PlannedOperation {
  enum class Kind : std::uint8_t { Remove, Add, PatchFull, PatchDelta };
  Kind kind = Kind::Add;
  std::uint32_t delta = 0;  // PatchDelta: its file is the plan's delta_files[delta]
  // A key of the release's manifest (Add, PatchFull, PatchDelta: the release's file there is
  // sent whole or patched to), or one of the plan's `removed` (Remove).
  const ManifestPath* path = nullptr;
  std::uint64_t bytes = 0;  // the bytes sent: the file's or the delta's (none for Remove)
};

// The operations refer to the release the plan was made for, which must outlive it, and to the
// plan's own lists: a plan is moved, never copied.
struct Plan {
  Plan() = default;
  Plan(Plan&&) = default;
  Plan& operator=(Plan&&) = default;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  std::vector<PlannedOperation> operations;
  std::uint64_t patch_bytes = 0;                   // the bytes of every operation's data together
  std::vector<ManifestPath> removed;               // the client's paths that Remove operations name
  std::vector<std::filesystem::path> delta_files;  // of the PatchDelta operations
  // Why the files that would have gone as deltas go whole: one error a failed delta.
  std::vector<ErrorChain> delta_failures;
  // Deltas not stored yet that the plan would use: each one's operation is PatchFull until
  // use_delta() gives it the delta.
  struct Wanted {
    DeltaRequest request;
    std::size_t operation = 0;
  };
  std::vector<Wanted> wanted;
};

struct PreparedDeltas {
  std::vector<std::filesystem::path> ready;  // deltas stored, now or before
  std::vector<ErrorChain> failures;          // one a delta that could not be had
};

// Fetches the delta of every change since the previous releases (encoding what is not stored
// yet), on up to `threads` threads at once, so that their clients never wait for an encode. A
// delta that fails is left out: its clients get the whole file.
PreparedDeltas prepare_deltas(const Release& release, DeltaSource& deltas, std::size_t threads);

// The plan for `client`, with the deltas `deltas` has stored and at most `max_wanted` more
// wanted.
Plan plan_patches(const Manifest& client, const Release& release, DeltaSource& deltas,
                  std::size_t max_wanted);

// Makes the operation that wanted `delta` (Plan::Wanted::operation) a PatchDelta when the delta
// is smaller than the file; a failure stays PatchFull and joins delta_failures.
void use_delta(Plan& plan, std::size_t operation, Result<StoredDelta> delta);

}  // namespace lumbrake::server
