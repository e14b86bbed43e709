#include "crypto/hkdf.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

namespace lumbrake::crypto {

namespace {

constexpr std::string_view kLabelPrefix = "tls13 ";

ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// RFC 5869 section 2.2.
Bytes hkdf_extract(const MacAlgorithm& mac, std::optional<ByteView> salt, ByteView ikm) {
  const Bytes zeros(mac.output_len, 0);
  return mac.keyed(salt ? *salt : ByteView(zeros))->tag(ikm);
}

// RFC 5869 section 2.3.
Result<Bytes> hkdf_expand(const MacAlgorithm& mac, ByteView prk, ByteView info, std::size_t len) {
  if (len > 255 * mac.output_len) {
    return Error{ErrorKind::General, "HKDF output length too large"};
  }
  const auto keyed = mac.keyed(prk);
  Bytes okm;
  okm.reserve(len);
  Bytes previous;
  for (std::uint8_t i = 1; okm.size() < len; ++i) {
    const std::array<std::uint8_t, 1> counter = {i};
    const std::array<ByteView, 3> parts = {ByteView(previous), info, ByteView(counter)};
    Bytes block = keyed->tag(parts);
    const std::size_t take = std::min(block.size(), len - okm.size());
    okm.insert(okm.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    OPENSSL_cleanse(previous.data(), previous.size());
    previous = std::move(block);
  }
  OPENSSL_cleanse(previous.data(), previous.size());
  return okm;
}

// RFC 8446 section 7.1: HkdfLabel = uint16 length || opaque label<7..255> ||
// opaque context<0..255>, the label carrying the "tls13 " prefix.
Result<Bytes> hkdf_expand_label(const MacAlgorithm& mac, ByteView secret, std::string_view label,
                                ByteView context, std::size_t len) {
  if (len > 0xFFFF || kLabelPrefix.size() + label.size() > 255 || context.size() > 255) {
    return Error{ErrorKind::General, "HKDF label field too long"};
  }
  Bytes info;
  info.reserve(2 + 1 + kLabelPrefix.size() + label.size() + 1 + context.size());
  info.push_back(static_cast<std::uint8_t>(len >> 8));
  info.push_back(static_cast<std::uint8_t>(len));
  info.push_back(static_cast<std::uint8_t>(kLabelPrefix.size() + label.size()));
  const ByteView prefix = as_bytes(kLabelPrefix);
  const ByteView label_bytes = as_bytes(label);
  info.insert(info.end(), prefix.begin(), prefix.end());
  info.insert(info.end(), label_bytes.begin(), label_bytes.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return hkdf_expand(mac, secret, info, len);
}

}  // namespace lumbrake::crypto
