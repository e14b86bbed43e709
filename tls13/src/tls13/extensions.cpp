#include "tls13/extensions.h"

#include <algorithm>

namespace lumbrake::tls13 {

namespace {

TlsError malformed(std::string_view what) {
  return fail(Alert::DecodeError, std::string(what) + ": malformed");
}

std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A non-empty list of u16 values behind a length prefix of `prefix_len` bytes, filling `body`.
Result<std::vector<std::uint16_t>> read_u16_values(ByteView body, std::size_t prefix_len,
                                                   std::string_view what) {
  Reader r(body);
  Reader list(ByteView{});
  if (!r.read_prefixed(prefix_len, list) || !r.empty() || list.empty() ||
      list.remaining() % 2 != 0) {
    return malformed(what);
  }
  std::vector<std::uint16_t> values;
  while (!list.empty()) {
    std::uint16_t v = 0;
    (void)list.read_u16(v);  // cannot fail: an even number of bytes remains
    values.push_back(v);
  }
  return values;
}

}  // namespace

const Extension* find_extension(const Extensions& list, std::uint16_t type) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Extension& e) { return e.type == type; });
  return it == list.end() ? nullptr : &*it;
}

Result<Extensions> read_extensions(Reader& reader, std::string_view where) {
  Reader block(ByteView{});
  if (!reader.read_prefixed(2, block)) return malformed(std::string(where) + " extensions");
  Extensions list;
  while (!block.empty()) {
    std::uint16_t type = 0;
    ByteView body;
    if (!block.read_u16(type) || !block.read_prefixed(2, body)) {
      return malformed(std::string(where) + " extensions");
    }
    if (find_extension(list, type) != nullptr) {
      return fail(Alert::IllegalParameter,
                  std::string(where) + ": duplicate extension " + std::to_string(type));
    }
    list.push_back({type, Bytes(body.begin(), body.end())});
  }
  return list;
}

void write_extensions(Writer& writer, const Extensions& list) {
  writer.open_block(2);
  for (const Extension& e : list) {
    writer.u16(e.type);
    writer.prefixed(2, e.body);
  }
  writer.close_block();
}

Bytes server_name_body(std::string_view host_name) {
  Writer w;
  w.open_block(2);
  w.u8(0);  // host_name
  w.prefixed(2, as_bytes(host_name));
  w.close_block();
  return std::move(w).take();
}

Result<std::string> parse_server_name(ByteView body) {
  Reader r(body);
  Reader list(ByteView{});
  if (!r.read_prefixed(2, list) || !r.empty() || list.empty()) return malformed("server_name");
  std::string host;
  while (!list.empty()) {
    std::uint8_t name_type = 0;
    ByteView name;
    if (!list.read_u8(name_type) || !list.read_prefixed(2, name) || name.empty()) {
      return malformed("server_name");
    }
    if (name_type == 0) {
      if (!host.empty()) return malformed("server_name");  // one host_name at most
      host.assign(as_text(name));
    }
  }
  return host;
}

namespace {

// A list of u16 values behind a length prefix of `prefix_len` bytes.
Bytes prefixed_u16_list(std::span<const std::uint16_t> values, std::size_t prefix_len) {
  Writer w;
  w.open_block(prefix_len);
  for (std::uint16_t v : values) w.u16(v);
  w.close_block();
  return std::move(w).take();
}

}  // namespace

Bytes u16_list_body(std::span<const std::uint16_t> values) { return prefixed_u16_list(values, 2); }

Result<std::vector<std::uint16_t>> parse_u16_list(ByteView body, std::string_view what) {
  return read_u16_values(body, 2, what);
}

Result<Bytes> alpn_body(std::span<const std::string> protocols) {
  Writer w;
  w.open_block(2);
  for (const std::string& p : protocols) {
    if (p.empty() || p.size() > 255) {
      return fail(Alert::InternalError, "ALPN protocol names must be 1 to 255 bytes");
    }
    w.prefixed(1, as_bytes(p));
  }
  w.close_block();
  if (!w.ok() || protocols.empty()) return fail(Alert::InternalError, "unusable ALPN list");
  return std::move(w).take();
}

Result<std::vector<std::string>> parse_alpn(ByteView body) {
  Reader r(body);
  Reader list(ByteView{});
  if (!r.read_prefixed(2, list) || !r.empty() || list.empty()) return malformed("ALPN");
  std::vector<std::string> protocols;
  while (!list.empty()) {
    ByteView name;
    if (!list.read_prefixed(1, name) || name.empty()) return malformed("ALPN");
    protocols.emplace_back(as_text(name));
  }
  return protocols;
}

Bytes supported_versions_body(std::span<const std::uint16_t> versions) {
  return prefixed_u16_list(versions, 1);
}

Result<std::vector<std::uint16_t>> parse_supported_versions(ByteView body) {
  return read_u16_values(body, 1, "supported_versions");
}

Bytes selected_version_body(std::uint16_t version) {
  Writer w;
  w.u16(version);
  return std::move(w).take();
}

Result<std::uint16_t> parse_selected_version(ByteView body) {
  Reader r(body);
  std::uint16_t v = 0;
  if (!r.read_u16(v) || !r.empty()) return malformed("supported_versions");
  return v;
}

namespace {

bool read_key_share_entry(Reader& r, KeyShareEntry& out) {
  ByteView key;
  if (!r.read_u16(out.group) || !r.read_prefixed(2, key) || key.empty()) return false;
  out.key_exchange.assign(key.begin(), key.end());
  return true;
}

void write_key_share_entry(Writer& w, const KeyShareEntry& entry) {
  w.u16(entry.group);
  w.prefixed(2, entry.key_exchange);
}

}  // namespace

Bytes client_key_shares_body(std::span<const KeyShareEntry> entries) {
  Writer w;
  w.open_block(2);
  for (const KeyShareEntry& e : entries) write_key_share_entry(w, e);
  w.close_block();
  return std::move(w).take();
}

Result<std::vector<KeyShareEntry>> parse_client_key_shares(ByteView body) {
  Reader r(body);
  Reader list(ByteView{});
  if (!r.read_prefixed(2, list) || !r.empty()) return malformed("key_share");
  std::vector<KeyShareEntry> entries;
  while (!list.empty()) {
    KeyShareEntry entry;
    if (!read_key_share_entry(list, entry)) return malformed("key_share");
    for (const KeyShareEntry& seen : entries) {
      if (seen.group == entry.group) {
        return fail(Alert::IllegalParameter, "key_share: two shares for one group");
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Bytes server_key_share_body(const KeyShareEntry& entry) {
  Writer w;
  write_key_share_entry(w, entry);
  return std::move(w).take();
}

Result<KeyShareEntry> parse_server_key_share(ByteView body) {
  Reader r(body);
  KeyShareEntry entry;
  if (!read_key_share_entry(r, entry) || !r.empty()) return malformed("key_share");
  return entry;
}

Result<std::uint16_t> parse_retry_key_share(ByteView body) {
  Reader r(body);
  std::uint16_t group = 0;
  if (!r.read_u16(group) || !r.empty()) return malformed("key_share");
  return group;
}

}  // namespace lumbrake::tls13
