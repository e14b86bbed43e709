#include "crypto/kx.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "crypto/kx_internal.h"
#include "crypto/ossl.h"
#include "crypto/random.h"

namespace lumbrake::crypto {

const KeyExchangeGroup kX25519 = {0x001D, "X25519"};

// RFC 7748 section 6.1: public key = X25519(scalar, 9).
Result<X25519Ephemeral> x25519_from_scalar(std::span<const std::uint8_t, 32> scalar) {
  ossl::Pkey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  X25519Ephemeral state;
  std::size_t public_len = state.public_key_.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), state.public_key_.data(), &public_len) != 1 ||
      public_len != state.public_key_.size()) {
    return Error{ErrorKind::General, "X25519 key generation failed: " + ossl::take_error()};
  }
  std::copy(scalar.begin(), scalar.end(), state.private_key_.begin());
  return state;
}

Result<X25519Ephemeral> X25519Ephemeral::start() {
  std::array<std::uint8_t, kKeyLen> scalar{};
  auto drawn = fill_os_random(scalar);
  if (!drawn) return std::move(drawn).error();
  auto state = x25519_from_scalar(scalar);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return state;
}

X25519Ephemeral::X25519Ephemeral(X25519Ephemeral&& other) noexcept
    : private_key_(other.private_key_), public_key_(other.public_key_) {
  OPENSSL_cleanse(other.private_key_.data(), other.private_key_.size());
}

X25519Ephemeral& X25519Ephemeral::operator=(X25519Ephemeral&& other) noexcept {
  if (this != &other) {
    private_key_ = other.private_key_;
    public_key_ = other.public_key_;
    OPENSSL_cleanse(other.private_key_.data(), other.private_key_.size());
  }
  return *this;
}

X25519Ephemeral::~X25519Ephemeral() { OPENSSL_cleanse(private_key_.data(), private_key_.size()); }

Result<Bytes> X25519Ephemeral::complete(ByteView peer_public) && {
  // The state is consumed whatever the outcome.
  const X25519Ephemeral self = std::move(*this);
  if (peer_public.size() != kKeyLen) {
    return Error{ErrorKind::InvalidKeyShare, "X25519 key share must be 32 bytes"};
  }
  ossl::Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, self.private_key_.data(),
                                              self.private_key_.size()));
  ossl::Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), kKeyLen));
  if (!own || !peer) return Error{ErrorKind::General, "X25519 failed: " + ossl::take_error()};
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Bytes shared(kKeyLen);
  std::size_t shared_len = shared.size();
  const bool derived = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                       EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1 &&
                       EVP_PKEY_derive(ctx.get(), shared.data(), &shared_len) == 1 &&
                       shared_len == kKeyLen;
  // RFC 8446 7.4.2: an all-zero shared secret (the peer sent a small-order point) must be
  // refused. OpenSSL's derive fails on it as well, so both paths end here.
  static constexpr std::array<std::uint8_t, kKeyLen> kZeros{};
  if (!derived || CRYPTO_memcmp(shared.data(), kZeros.data(), kKeyLen) == 0) {
    ossl::take_error();
    OPENSSL_cleanse(shared.data(), shared.size());
    return Error{ErrorKind::InvalidKeyShare, "X25519 key share refused: all-zero shared secret"};
  }
  return shared;
}

}  // namespace lumbrake::crypto
