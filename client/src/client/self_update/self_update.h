// The patcher's self-update, run by start-up before the window opens (unless -n is given).
//
// The executable published at `patcher_url` is compared with the running one through three
// response headers of a HEAD request, "etag", "content-length" and "last-modified", against the
// values remembered in the cache's `self_update_data`. When they differ, the new build is
// downloaded into memory, and after it its detached signature from the same URL with ".sig"
// appended (crypto/sign.h). The build is taken only when that signature is the Ed25519
// signature of the patch server's key (`server_public_key`) over the build's bytes: only the
// server's operator can publish a build that clients run, whoever serves the HTTPS URL. The
// build is then written into the cache directory ("lumbrake-client" there) and copied over the
// running executable, the new values are saved in the cache, and the downloaded copy is started
// in place of this process with the same argument words. The new process repeats the check and
// finds the headers equal.
//
// In a run that created the cache (`firstrun`), a "content-length" equal to the running
// executable's size counts as the same build: nothing is downloaded, and nothing is saved.
//
// Failures carry their code: EA042 (HEAD), EA043 (locating the running executable), EA044 (its
// file status), EA045 (the GET of the build or of its signature: a failed request, a status of
// 400 or above, so also a missing signature), EA046 (reading either body, a build over
// kDownloadLimit, a signature that is not kEd25519SignatureSize bytes or is not the server
// key's signature over the build), EA047 (writing the download), EA048 (its permissions),
// EA049 (replacing the running executable). A build whose signature is refused is never
// written: the running executable and the cache stay as they were, so the next start checks
// again. A missing cache directory (the EA038 message), a failed cache save and a failed exec come
// back without a code of their own. Start-up wraps all of them in EA007.
//
// Thread safety: runs on the main thread before any other thread exists; it blocks on the
// network and may replace the process image.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "client/config/cache.h"
#include "client/config/config.h"
#include "client/self_update/https_client.h"
#include "common/binary_file.h"
#include "common/result.h"

namespace lumbrake::client {

// The largest build the self-update downloads: 128 MiB.
inline constexpr std::size_t kDownloadLimit = std::size_t{1} << 27;

// The download's file name in the cache directory.
inline constexpr std::string_view kDownloadName = "lumbrake-client";

// Runs the check and, when a new build is published, installs and starts it. `words` are the
// process's argument words as received, the program name first; the new build gets exactly
// these. Returns success when no new build is needed; does not return when the new build was
// started.
Status run_self_update(const LauncherConfig& config, LauncherCache& cache,
                       std::span<const std::string> words);

// The validators of a HEAD response. A header whose value is not text counts as absent.
SelfUpdateData validators_of(const HttpsResponse& response);

// Replaces the file at `executable` with a copy of `replacement`, keeping the old file's
// permission bits. A symbolic link at `executable` is followed one step, and the file it names
// is replaced. The copy is written to a new file in the same directory, named "." + the file's
// name without extension + ".__temp__" + a suffix from `next_suffix`, and renamed over the
// executable; on any failure that file is removed again. Fails with "executable has no known
// parent folder", "too many temporary files exist" (when kTemporaryNameAttempts names are all
// taken; common/binary_file.h) or a system error.
Status replace_executable(const std::filesystem::path& executable,
                          const std::filesystem::path& replacement,
                          const std::function<std::string()>& next_suffix);
Status replace_executable(const std::filesystem::path& executable,
                          const std::filesystem::path& replacement);

}  // namespace lumbrake::client
