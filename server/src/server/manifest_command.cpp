#include <filesystem>
#include <string>

#include "common/manifest.h"
#include "common/scan.h"
#include "server/commands.h"
#include "server/release.h"

namespace lumbrake::server {

int run_manifest(CommandArgs args) {
  const std::filesystem::path dir(args[0]);
  auto scan = scan_contained_dir(dir);
  if (!scan) return report_failure(scan.error());
  for (const SkippedLink& link : scan->skipped_links) log_line(skipped_link_warning(link));
  std::string out = manifest_listing(scan->manifest);
  out += "manifest-digest " + manifest_digest(scan->manifest).to_hex() + "\n";
  if (auto written = write_stdout(out); !written) return report_failure(written.error());
  return 0;
}

}  // namespace lumbrake::server
