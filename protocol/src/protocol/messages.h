// Message: the one protocol message type spoken by client and patch server, in both
// directions.
//
// A Message is a tagged union of ten variants. The order of the alternatives below is the
// variant index that goes on the wire, and the field order of each struct is its wire order
// (see encoding.h); neither may change without breaking every peer.
//
//   0 CurrentManifest  client  the client's manifest of the install directory
//   1 PatchesReady     server  the offer: patch_bytes of total_bytes
//   2 SendPatches      client  the user's go-ahead
//   3 AddPath          server  create or replace a file with `data`
//   4 RmPath           server  remove whatever is at `path`
//   5 PatchPath        server  change an existing file as `diff` describes
//   6 Done             server  no more operations; the manifest digest to expect
//   7 Ping, 8 Pong     both    liveness
//   9 Error            both    a human-readable problem report
//
// Thread safety: plain values; render_diagnostic keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/manifest.h"
#include "protocol/message_data.h"

namespace lumbrake {

// How PatchPath's data is to be read. The value is the index on the wire.
enum class DiffKind : std::uint8_t {
  FullData = 0,  // the complete new content of the file
  VcDiff = 1,    // a VCDIFF delta from the file's current content to the new one
};

struct Diff {
  DiffKind kind = DiffKind::FullData;
  MessageData data;

  friend bool operator==(const Diff&, const Diff&) = default;
};

// The variants of Message. They live in their own namespace so that generic names such as
// Done or Error do not collide with other types of the program.
namespace msg {

struct CurrentManifest {
  Manifest manifest;

  friend bool operator==(const CurrentManifest&, const CurrentManifest&) = default;
};

struct PatchesReady {
  std::uint64_t patch_bytes = 0;
  std::uint64_t total_bytes = 0;

  friend bool operator==(const PatchesReady&, const PatchesReady&) = default;
};

struct SendPatches {
  friend bool operator==(const SendPatches&, const SendPatches&) = default;
};

struct AddPath {
  ManifestPath path;
  MessageData data;
  std::uint8_t percent_done = 0;

  friend bool operator==(const AddPath&, const AddPath&) = default;
};

struct RmPath {
  ManifestPath path;
  std::uint8_t percent_done = 0;

  friend bool operator==(const RmPath&, const RmPath&) = default;
};

struct PatchPath {
  ManifestPath path;
  Diff diff;
  std::uint8_t percent_done = 0;

  friend bool operator==(const PatchPath&, const PatchPath&) = default;
};

struct Done {
  std::uint8_t full_download_percent = 0;
  Digest final_digest;

  friend bool operator==(const Done&, const Done&) = default;
};

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
};

struct Error {
  std::string text;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace msg

// The alternatives in wire order: index() is the variant index on the wire.
using Message =
    std::variant<msg::CurrentManifest, msg::PatchesReady, msg::SendPatches, msg::AddPath,
                 msg::RmPath, msg::PatchPath, msg::Done, msg::Ping, msg::Pong, msg::Error>;

inline constexpr std::size_t kMessageVariantCount = std::variant_size_v<Message>;
static_assert(kMessageVariantCount == 10);

// The variant's name, e.g. "AddPath".
std::string_view message_name(const Message& message);

// The diagnostic rendering used in "Unexpected response: {}": the variant name, then the
// fields in parentheses separated by ", ". Examples:
//   SendPatches
//   CurrentManifest(Manifest({ManifestPath("a"): (Digest([17, ..., 17]), 5)}))
//   RmPath(ManifestPath("a"), 50)
//   PatchPath(ManifestPath("a"), Diff { kind: VcDiff, data: [1, 2] }, 7)
//   Error("bad \"thing\"\n")
// Texts are quoted with quotes, backslashes and control characters escaped (\n, \t, \r, \0,
// otherwise \u{..}); invalid UTF-8 shows as U+FFFD.
std::string render_diagnostic(const Message& message);

}  // namespace lumbrake
