// delta and patch: the VCDIFF codec from the command line.
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/binary_file.h"
#include "server/commands.h"
#include "server/delta_cache.h"
#include "server/options.h"
#include "vcdiff/decoder.h"
#include "vcdiff/encoder.h"

namespace lumbrake::server {
namespace {

constexpr OptionSpec kDeltaOptions[] = {{"secondary", false, false}};

Status make_delta(CommandArgs args) {
  LB_ASSIGN_OR_RETURN(const CommandOptions parsed, parse_options(args, kDeltaOptions));
  const auto& files = parsed.positional();
  if (files.size() != 3) return ErrorChain::message("delta expects OLD NEW OUT");
  vcdiff::EncodeOptions options;
  if (const auto secondary = parsed.value("secondary")) {
    LB_ASSIGN_OR_RETURN(options.secondary, parse_secondary(*secondary));
  }
  LB_ASSIGN_OR_RETURN(DeltaInputs inputs, DeltaInputs::open(files[0], files[1]));
  LB_ASSIGN_OR_RETURN(const std::filesystem::path written, inputs.encode_beside(files[2], options));
  return rename_over(written, files[2]);
}

Status apply_delta(CommandArgs args) {
  LB_ASSIGN_OR_RETURN(const auto source, read_binary_file(std::string(args[0])));
  LB_ASSIGN_OR_RETURN(const auto delta, read_binary_file(std::string(args[1])));
  auto target = vcdiff::decode(source, delta);
  if (!target) return std::move(target).error().context(fmt::format("bad delta {}", args[1]));
  return replace_file(std::string(args[2]), *target);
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
