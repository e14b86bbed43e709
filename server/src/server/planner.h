// The plan: what a client must do to turn the files its manifest names into the release.
//
//  - a path the release lacks: Remove (only for a path that is a plain relative path: the
//    server never echoes a path that could point outside the client's directory);
//  - a path whose content already equals the release's: nothing;
//  - a path whose old content the server holds (the release or a previous one has a file with
//    the client's digest): Patch with a delta, or with the whole file where the delta would not
//    be smaller;
//  - anything else: Add the whole file.
// Removals come first, so that a file may give way to a directory of the same name and back.
//
// Thread safety: plan_patches is a blocking function (it may encode deltas); a DeltaSource
// must allow calls from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/manifest.h"
#include "common/result.h"
#include "server/release.h"

namespace lumbrake::server {

// Where a delta from one content to another is kept, and its size.
struct StoredDelta {
  std::filesystem::path file;
  std::uint64_t size = 0;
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
};

// True for a relative "/"-separated path with no empty, "." or ".." component and no NUL.
bool is_plain_relative_path(const ManifestPath& path);

Result<Plan> plan_patches(const Manifest& client, const Release& release, DeltaSource& deltas);

}  // namespace lumbrake::server
