#include "client/self_update/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "client/error_codes.h"
#include "client/log.h"
#include "common/binary_file.h"
#include "crypto/sign.h"

namespace lumbrake::client {

namespace {

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ErrorChain::from_system(ec);
  return path;
}

// Fills `temporary` with the content of `replacement`, gives it `mode` and renames it over
// `path`.
Status move_into_place(const std::filesystem::path& temporary,
                       const std::filesystem::path& replacement, mode_t mode,
                       const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::copy_file(replacement, temporary,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    return ErrorChain::from_system(ec).context(
        fmt::format("cannot copy {} to {}", replacement.string(), temporary.string()));
  }
  if (::chmod(temporary.c_str(), mode) != 0) {
    return os_error("cannot set the mode of", temporary, errno);
  }
  return rename_over(temporary, path);
}

// A failure of a GET, under the code of its stage: EA045 for the request, EA046 for the body.
ErrorChain coded(HttpsError failure) {
  const Code code = failure.stage == HttpsStage::kBody ? Code::kEA046 : Code::kEA045;
  return std::move(failure.error).context(context_of(code));
}

// Fetches the detached signature at `signature_url` and checks that it is the signature of
// `key` over `build`. A signature that cannot be fetched fails at stage kRequest; one that is
// not the key's signature over these bytes (of another length, or not verifying) at kBody, as
// does a body that cannot be read or is longer than a signature.
Result<void, HttpsError> check_signature(const std::string& signature_url,
                                         std::span<const std::uint8_t> build,
                                         const Ed25519PublicKey& key) {
  HttpsResult<HttpsResponse> response = https_get(signature_url, crypto::kEd25519SignatureSize);
  const std::string refused = fmt::format("the new build's signature {} is refused", signature_url);
  if (!response) {
    HttpsError failure = std::move(response).error();
    const std::string what = failure.stage == HttpsStage::kRequest
                                 ? "cannot fetch the new build's signature " + signature_url
                                 : refused;
    return HttpsError{failure.stage, std::move(failure.error).context(what)};
  }
  const std::vector<std::uint8_t>& signature = response->body;
  if (signature.size() != crypto::kEd25519SignatureSize) {
    return HttpsError{
        HttpsStage::kBody,
        ErrorChain::message(fmt::format("it is {} bytes long; a signature is {}", signature.size(),
                                        crypto::kEd25519SignatureSize))
            .context(refused)};
  }
  if (!crypto::kEd25519Verifier.verify(key, build, signature)) {
    return HttpsError{
        HttpsStage::kBody,
        ErrorChain::message(
            fmt::format("it is not the signature of the server's key (server_public_key) "
                        "over the {} bytes of the build",
                        build.size()))
            .context(refused)};
  }
  return {};
}

// The download: the GET of the build, the check of its signature, and the file it makes in the
// cache directory. Nothing is written unless the signature is the server key's.
Status download(const LauncherConfig& config, const std::filesystem::path& target) {
  HttpsResult<HttpsResponse> response = https_get(config.patcher_url, kDownloadLimit);
  if (!response) return coded(std::move(response).error());
  const std::string signature_url =
      config.patcher_url + std::string(crypto::kDetachedSignatureSuffix);
  Result<void, HttpsError> signed_by_server =
      check_signature(signature_url, response->body, config.net_config.server_public_key);
  if (!signed_by_server) return coded(std::move(signed_by_server).error());
  return write_binary_file(target, response->body, 0666).context(context_of(Code::kEA047));
}

// Starts `program` in place of this process with `words` as its argument words. Returns only
// when that fails.
ErrorChain relaunch(const std::filesystem::path& program, std::span<const std::string> words) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  write_stderr("Launching new launcher...\n");
  ::execv(program.c_str(), argv.data());
  return os_error("cannot start", program, errno);
}

}  // namespace

SelfUpdateData validators_of(const HttpsResponse& response) {
  return SelfUpdateData{
      .etag = response.header_text("etag"),
      .content_length = response.header_text("content-length"),
      .last_modified = response.header_text("last-modified"),
  };
}

Status run_self_update(const LauncherConfig& config, LauncherCache& cache,
                       std::span<const std::string> words) {
  SelfUpdateData fresh;
  {
    HttpsResult<HttpsResponse> head = https_head(config.patcher_url);
    if (!head) return std::move(head).error().error.context(context_of(Code::kEA042));
    fresh = validators_of(*head);
  }
  if (fresh == cache.self_update_data) return {};

  // The run that created the cache knows nothing of the build it runs; a published build of
  // the same size is taken to be this one.
  if (cache.firstrun) {
    LB_ASSIGN_OR_RETURN(const std::filesystem::path executable,
                        running_executable().context(context_of(Code::kEA043)));
    struct stat status {};
    if (::stat(executable.c_str(), &status) != 0) {
      return os_error("cannot stat", executable, errno).context(context_of(Code::kEA044));
    }
    if (fresh.content_length == std::to_string(status.st_size)) return {};
  }

  write_stderr("Downloading new patcher...\n");
  LB_ASSIGN_OR_RETURN(const std::filesystem::path dir, cache_dir());
  const std::filesystem::path target = dir / kDownloadName;
  ::unlink(target.c_str());  // whatever stood there; a failure shows when the file is written
  LB_TRY(download(config, target));
  if (::chmod(target.c_str(), 0755) != 0) {
    return ErrorChain::from_errno(errno).context(context_of(Code::kEA048));
  }
  {
    Result<std::filesystem::path> executable = running_executable();
    Status replaced = executable ? replace_executable(*executable, target)
                                 : Status(std::move(executable).error());
    LB_TRY(std::move(replaced).context(context_of(Code::kEA049)));
  }

  cache.self_update_data = fresh;
  LB_TRY(save_cache(cache));
  return relaunch(target, words);
}

Status replace_executable(const std::filesystem::path& executable,
                          const std::filesystem::path& replacement,
                          const std::function<std::string()>& next_suffix) {
  std::filesystem::path path = executable;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return os_error("cannot stat", path, errno);
  if (S_ISLNK(status.st_mode)) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return ErrorChain::from_system(ec).context("cannot read the link " + path.string());
    path = path.parent_path() / target;  // an absolute target replaces the whole path
    if (::stat(path.c_str(), &status) != 0) return os_error("cannot stat", path, errno);
  }
  const mode_t mode = status.st_mode & 07777;
  if (!path.has_filename() || !path.has_parent_path()) {
    return ErrorChain::message("executable has no known parent folder");
  }

  // The copy goes in by name; the descriptor is not needed.
  LB_ASSIGN_OR_RETURN(
      const TemporaryFile temporary,
      create_temporary_beside(path, "." + path.stem().string() + ".__temp__", 0600, next_suffix));
  Status moved = move_into_place(temporary.path, replacement, mode, path);
  if (!moved) ::unlink(temporary.path.c_str());
  return moved;
}

Status replace_executable(const std::filesystem::path& executable,
                          const std::filesystem::path& replacement) {
  return replace_executable(executable, replacement, random_suffix);
}

}  // namespace lumbrake::client
