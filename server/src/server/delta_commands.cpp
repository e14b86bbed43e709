// delta and patch: the VCDIFF codec from the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/binary_file.h"
#include "common/error.h"
#include "common/unique_fd.h"
#include "server/commands.h"
#include "server/delta_cache.h"
#include "server/options.h"
#include "vcdiff/decoder.h"
#include "vcdiff/encoder.h"
#include "vcdiff/io.h"

namespace lumbrake::server {
namespace {

constexpr OptionSpec kDeltaOptions[] = {{"secondary", false, false}};

Status make_delta(CommandArgs args) {
  LB_ASSIGN_OR_RETURN(const CommandOptions parsed, parse_options(args, kDeltaOptions));
  const auto& files = parsed.positional();
  if (files.size() != 3) return ErrorChain::message("delta expects OLD NEW OUT");
  vcdiff::EncodeOptions options{.announce_target_size = true};
  if (const auto secondary = parsed.value("secondary")) {
    LB_ASSIGN_OR_RETURN(options.secondary, parse_secondary(*secondary));
  }
  LB_ASSIGN_OR_RETURN(DeltaInputs inputs, DeltaInputs::open(files[0], files[1]));
  LB_ASSIGN_OR_RETURN(const std::filesystem::path written, inputs.encode_beside(files[2], options));
  return rename_over(written, files[2]);
}

// Decodes the delta at `delta_path` over the file `source` into the open file `target`, reading
// the delta a piece at a time.
Status decode_files(const std::filesystem::path& source, const std::filesystem::path& delta_path,
                    const TemporaryFile& target) {
  const UniqueFd source_fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (source_fd.get() < 0) return os_error("cannot open", source, errno);
  struct stat status {};
  if (::fstat(source_fd.get(), &status) != 0)
    return os_error("cannot read metadata of", source, errno);
  const UniqueFd delta_fd(::open(delta_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (delta_fd.get() < 0) return os_error("cannot open", delta_path, errno);
  vcdiff::FileReader reader(source_fd.get(), static_cast<std::uint64_t>(status.st_size), source);
  vcdiff::FileWriter writer(target.fd.get(), target.path);
  vcdiff::Decoder decoder(reader, writer);
  std::vector<std::uint8_t> piece(std::size_t{1} << 20);
  const auto bad_delta = [&](ErrorChain error) {
    return std::move(error).context(fmt::format("bad delta {}", delta_path.string()));
  };
  for (;;) {
    const ssize_t got = ::read(delta_fd.get(), piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error("cannot read", delta_path, errno);
    if (got == 0) break;
    Status added = decoder.add(std::span(piece).first(static_cast<std::size_t>(got)));
    if (!added) return bad_delta(std::move(added).error());
  }
  Status finished = decoder.finish();
  if (!finished) return bad_delta(std::move(finished).error());
  return {};
}

Status apply_delta(CommandArgs args) {
  const std::filesystem::path out(args[2]);
  LB_ASSIGN_OR_RETURN(TemporaryFile target,
                      create_temporary_beside(out, "." + out.filename().string() + ".tmp-", 0644));
  Status decoded = decode_files(std::string(args[0]), std::string(args[1]), target);
  if (decoded)
    decoded = target.fd.close().context(fmt::format("cannot write {}", target.path.string()));
  if (!decoded) {
    ::unlink(target.path.c_str());
    return decoded;
  }
  return rename_over(target.path, out);
}

}  // namespace

Result<vcdiff::Secondary> parse_secondary(std::string_view name) {
  if (name == "lzma") return vcdiff::Secondary::Lzma;
  if (name == "zlib") return vcdiff::Secondary::Zlib;
  if (name == "none") return vcdiff::Secondary::None;
  return ErrorChain::message(
      fmt::format("unknown secondary compression \"{}\"; use lzma, zlib or none", name));
}

int run_delta(CommandArgs args) {
  const Status made = make_delta(args);
  return made ? 0 : report_failure(made.error());
}

int run_apply_delta(CommandArgs args) {
  const Status applied = apply_delta(args);
  return applied ? 0 : report_failure(applied.error());
}

}  // namespace lumbrake::server
