#include "common/manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/sha1.h"
#include "common/utf8.h"

namespace lumbrake {

std::string Digest::to_hex() const { return lumbrake::to_hex(bytes); }

Result<Digest> Digest::from_hex(std::string_view hex) {
  Digest d;
  const auto parsed = parse_hex(hex);
  if (!parsed || parsed->size() != d.bytes.size()) {
    return ErrorChain::message("Invalid digest hex string");
  }
  std::copy(parsed->begin(), parsed->end(), d.bytes.begin());
  return d;
}

Digest manifest_digest(const Manifest& manifest) {
  auto digest = [&]() -> Result<Digest> {
    LB_ASSIGN_OR_RETURN(Sha1 sha, Sha1::create());
    for (const auto& [path, entry] : manifest.entries) {
      LB_TRY(sha.update(std::span(path.text.data(), path.text.size())));
      LB_TRY(sha.update(entry.digest.bytes));
    }
    LB_ASSIGN_OR_RETURN(const Sha1::Bytes bytes, sha.finish());
    return Digest{bytes};
  }();
  // SHA-1 from libcrypto's default provider does not fail on a well-formed context; if it
  // ever does, there is no digest to give.
  if (!digest) {
    fmt::print(stderr, "manifest digest: {}\n", digest.error().to_string());
    std::abort();
  }
  return *digest;
}

std::string manifest_listing(const Manifest& manifest) {
  std::string out;
  for (const auto& [path, entry] : manifest.entries) {
    fmt::format_to(std::back_inserter(out), "{} {:08} {}\n", entry.digest.to_hex(), entry.size,
                   escape_for_display(path.text));
  }
  return out;
}

}  // namespace lumbrake
