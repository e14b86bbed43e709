// HKDF (RFC 5869) over a suite's MAC, and HKDF-Expand-Label (RFC 8446 section 7.1), which is
// also the form QUIC uses for "quic key", "quic iv", "quic hp" and "quic ku" (RFC 9001 5.1).
// Over the BLAKE3 suite every step is a keyed-BLAKE3 computation with 32-byte outputs.
//
// Thread safety: free functions without shared state; callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "crypto/crypto_error.h"
#include "crypto/hmac.h"

namespace lumbrake::crypto {

// HKDF-Extract: MAC(key = salt, ikm). An absent salt is mac.output_len zero bytes.
Bytes hkdf_extract(const MacAlgorithm& mac, std::optional<ByteView> salt, ByteView ikm);

// HKDF-Expand: the first `len` bytes of T(1) || T(2) || ... with
// T(i) = MAC(key = prk, T(i-1) || info || i). Fails (General) when len > 255 * output_len.
Result<Bytes> hkdf_expand(const MacAlgorithm& mac, ByteView prk, ByteView info, std::size_t len);

// HKDF-Expand-Label(secret, label, context, len) = HKDF-Expand(secret, HkdfLabel, len) with
// HkdfLabel = uint16 len || opaque label<7..255> = "tls13 " + label || opaque context<0..255>.
// `label` is given without the "tls13 " prefix. Fails (General) when a field does not fit.
Result<Bytes> hkdf_expand_label(const MacAlgorithm& mac, ByteView secret, std::string_view label,
                                ByteView context, std::size_t len);

}  // namespace lumbrake::crypto
