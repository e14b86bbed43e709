// DeltaCache: VCDIFF deltas between two contents, encoded once and kept as files named by the
// two digests ("<old>-<new>.vcdiff") in one directory, so that every client on the same old
// version costs one encode, also across restarts.
//
// Thread safety: delta() may run on several threads at once. At most `max_encodes` encodes run
// at once (each holds both files and more in memory); the others wait their turn. Several
// servers may share the directory (a network file system): a delta is written under a
// temporary name and then linked to its own, so nobody reads a part-written delta; when two
// encode the same delta at once, the first to name it wins and a stored delta is never
// replaced.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>

#include "server/planner.h"
#include "vcdiff/encoder.h"

namespace lumbrake::server {

class DeltaCache final : public DeltaSource {
 public:
  // `directory` is created, with its parents, when the first delta is stored.
  DeltaCache(std::filesystem::path directory, vcdiff::EncodeOptions options,
             std::size_t max_encodes);

  Result<StoredDelta> delta(const std::filesystem::path& old_file, const Digest& old_digest,
                            const std::filesystem::path& new_file,
                            const Digest& new_digest) override;

 private:
  Result<StoredDelta> encode(const std::filesystem::path& old_file,
                             const std::filesystem::path& new_file,
                             const std::filesystem::path& stored);

  std::filesystem::path directory_;
  vcdiff::EncodeOptions options_;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::size_t free_encodes_;
};

}  // namespace lumbrake::server
