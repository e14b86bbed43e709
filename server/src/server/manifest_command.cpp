#include <filesystem>
#include <string>

#include "common/manifest.h"
#include "common/scan.h"
#include "server/commands.h"

namespace lumbrake::server {

int run_manifest(CommandArgs args) {
  const std::filesystem::path dir(args[0]);
  auto manifest = scan_install_dir(dir);
  if (!manifest) return report_failure(manifest.error());
  std::string out = manifest_listing(*manifest);
  out += "manifest-digest " + manifest_digest(*manifest).to_hex() + "\n";
  if (auto written = write_stdout(out); !written) return report_failure(written.error());
  return 0;
}

}  // namespace lumbrake::server
