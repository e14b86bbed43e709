#include "protocol/messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>

#include "common/utf8.h"

namespace lumbrake {

MessageData::MessageData(std::vector<std::uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  bytes_ = *owned;
  owner_ = std::move(owned);
}

bool operator==(const MessageData& a, const MessageData& b) {
  return std::ranges::equal(a.bytes_, b.bytes_);
}

namespace {

// Builds the diagnostic rendering: one append_* per kind of value.
class Renderer {
 public:
  std::string take() { return std::move(out_); }

  void append(const msg::CurrentManifest& m) {
    out_ += "CurrentManifest(";
    append(m.manifest);
    out_ += ')';
  }
  void append(const msg::PatchesReady& m) {
    fmt::format_to(std::back_inserter(out_), "PatchesReady({}, {})", m.patch_bytes, m.total_bytes);
  }
  void append(const msg::SendPatches&) { out_ += "SendPatches"; }
  void append(const msg::AddPath& m) {
    out_ += "AddPath(";
    append(m.path);
    out_ += ", ";
    append_bytes(m.data);
    fmt::format_to(std::back_inserter(out_), ", {})", m.percent_done);
  }
  void append(const msg::RmPath& m) {
    out_ += "RmPath(";
    append(m.path);
    fmt::format_to(std::back_inserter(out_), ", {})", m.percent_done);
  }
  void append(const msg::PatchPath& m) {
    out_ += "PatchPath(";
    append(m.path);
    out_ += ", ";
    append(m.diff);
    fmt::format_to(std::back_inserter(out_), ", {})", m.percent_done);
  }
  void append(const msg::Done& m) {
    fmt::format_to(std::back_inserter(out_), "Done({}, ", m.full_download_percent);
    append(m.final_digest);
    out_ += ')';
  }
  void append(const msg::Ping&) { out_ += "Ping"; }
  void append(const msg::Pong&) { out_ += "Pong"; }
  void append(const msg::Error& m) {
    out_ += "Error(";
    append_quoted(m.text);
    out_ += ')';
  }

 private:
  void append(const Manifest& manifest) {
    out_ += "Manifest({";
    const char* separator = "";
    for (const auto& [path, entry] : manifest.entries) {
      out_ += separator;
      separator = ", ";
      append(path);
      out_ += ": (";
      append(entry.digest);
      fmt::format_to(std::back_inserter(out_), ", {})", entry.size);
    }
    out_ += "})";
  }

  void append(const ManifestPath& path) {
    out_ += "ManifestPath(";
    append_quoted(path.text);
    out_ += ')';
  }

  void append(const Digest& digest) {
    out_ += "Digest(";
    append_bytes(digest.bytes);
    out_ += ')';
  }

  void append(const Diff& diff) {
    out_ += "Diff { kind: ";
    out_ += diff.kind == DiffKind::VcDiff ? "VcDiff" : "FullData";
    out_ += ", data: ";
    append_bytes(diff.data);
    out_ += " }";
  }

  void append_bytes(std::span<const std::uint8_t> bytes) {
    fmt::format_to(std::back_inserter(out_), "[{}]", fmt::join(bytes, ", "));
  }

  void append_quoted(std::string_view text) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    out_ += '"';
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      const Utf8Char c = decode_utf8_char(bytes, pos);
      if (!c.valid) {
        out_ += "\uFFFD";
      } else if (c.code_point == '"') {
        out_ += "\\\"";
      } else if (c.code_point == '\\') {
        out_ += "\\\\";
      } else if (c.code_point == '\n') {
        out_ += "\\n";
      } else if (c.code_point == '\t') {
        out_ += "\\t";
      } else if (c.code_point == '\r') {
        out_ += "\\r";
      } else if (c.code_point == 0) {
        out_ += "\\0";
      } else if (c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F)) {
        fmt::format_to(std::back_inserter(out_), "\\u{{{:x}}}",
                       static_cast<std::uint32_t>(c.code_point));
      } else {
        out_.append(text.substr(pos, c.length));
      }
      pos += c.length;
    }
    out_ += '"';
  }

  std::string out_;
};

}  // namespace

std::string_view message_name(const Message& message) {
  static constexpr std::string_view kNames[] = {
      "CurrentManifest", "PatchesReady", "SendPatches", "AddPath", "RmPath",
      "PatchPath",       "Done",         "Ping",        "Pong",    "Error",
  };
  static_assert(std::size(kNames) == kMessageVariantCount);
  return kNames[message.index()];
}

std::string render_diagnostic(const Message& message) {
  Renderer renderer;
  std::visit([&](const auto& m) { renderer.append(m); }, message);
  return renderer.take();
}

}  // namespace lumbrake
