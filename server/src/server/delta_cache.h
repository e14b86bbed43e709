// DeltaCache: VCDIFF deltas between two contents, encoded once and kept as files named by the
// two digests ("<old>-<new>.vcdiff") in one directory, so that every client on the same old
// version costs one encode, also across restarts.
//
// Thread safety: delta() may run on several threads at once; two threads that need the same
// delta both encode it and the second rename wins, with the same bytes.
#pragma once

#include <filesystem>

#include "server/planner.h"
#include "vcdiff/encoder.h"

namespace lumbrake::server {

class DeltaCache final : public DeltaSource {
 public:
  // `directory` is created, with its parents, when the first delta is stored.
  DeltaCache(std::filesystem::path directory, vcdiff::EncodeOptions options);

  Result<StoredDelta> delta(const std::filesystem::path& old_file, const Digest& old_digest,
                            const std::filesystem::path& new_file,
                            const Digest& new_digest) override;

 private:
  std::filesystem::path directory_;
  vcdiff::EncodeOptions options_;
};

}  // namespace lumbrake::server
