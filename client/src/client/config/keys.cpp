#include "client/config/keys.h"

#include <sys/random.h>

#include <cerrno>
#include <ostream>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace lumbrake::client {

namespace {

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// The OpenSSL error queue's newest entry as an error, for the rare failures of key setup.
ErrorChain openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return ErrorChain::message(std::string(what));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return ErrorChain::convert(std::string(what), {text});
}

// Every BIGNUM below comes from `ctx`; any allocation failure makes the check fail closed.
bool check_point(const Ed25519PublicKey& encoded, BN_CTX* ctx) {
  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* yy = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* x2 = BN_CTX_get(ctx);
  BIGNUM* exponent = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  if (t == nullptr) return false;

  // p = 2^255 - 19
  BN_zero(p);
  if (!BN_set_bit(p, 255) || !BN_sub_word(p, 19)) return false;
  // d = -121665 / 121666 mod p
  if (!BN_set_word(t, 121666) || !BN_mod_inverse(d, t, p, ctx)) return false;
  if (!BN_set_word(t, 121665) || !BN_mod_mul(d, d, t, p, ctx)) return false;
  if (!BN_mod_sub(d, p, d, p, ctx)) return false;

  // The low 255 bits are y, little-endian; the top bit is the sign of x.
  Ed25519PublicKey y_bytes = encoded;
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) == nullptr) return false;
  if (BN_cmp(y, p) >= 0) return false;

  // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1 (v is never 0: d is not a square).
  if (!BN_mod_sqr(yy, y, p, ctx)) return false;
  if (!BN_one(t) || !BN_mod_sub(u, yy, t, p, ctx)) return false;
  if (!BN_mod_mul(v, d, yy, p, ctx) || !BN_mod_add(v, v, t, p, ctx)) return false;
  if (!BN_mod_inverse(v, v, p, ctx) || !BN_mod_mul(x2, u, v, p, ctx)) return false;

  if (BN_is_zero(x2)) return !x_sign;  // x = 0 has no negative form
  // Euler's criterion: x2 is a square iff x2^((p-1)/2) = 1 mod p.
  if (!BN_rshift1(exponent, p) || !BN_mod_exp(t, x2, exponent, p, ctx)) return false;
  return BN_is_one(t) == 1;
}

}  // namespace

bool is_ed25519_point(const Ed25519PublicKey& encoded) {
  const std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  const bool valid = check_point(encoded, ctx.get());
  BN_CTX_end(ctx.get());
  ERR_clear_error();
  return valid;
}

Result<ClientSecretKey> ClientSecretKey::from_seed(
    std::span<const std::uint8_t, kEd25519KeySize> seed) {
  std::shared_ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
      EVP_PKEY_free);
  if (!key) return openssl_error("cannot load the Ed25519 secret key");
  Ed25519PublicKey public_key{};
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    return openssl_error("cannot derive the Ed25519 public key");
  }
  return ClientSecretKey(std::move(key), public_key);
}

Result<ClientSecretKey> ClientSecretKey::generate() {
  Seed seed{};
  std::size_t filled = 0;
  while (filled < seed.size()) {
    const ssize_t n = getrandom(seed.data() + filled, seed.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      OPENSSL_cleanse(seed.data(), seed.size());
      return ErrorChain::from_errno(error);
    }
    filled += static_cast<std::size_t>(n);
  }
  Result<ClientSecretKey> key = from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<ClientSecretKey::Seed> ClientSecretKey::seed() const {
  Seed seed{};
  std::size_t length = seed.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), seed.data(), &length) != 1 ||
      length != seed.size()) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return openssl_error("cannot read the Ed25519 secret key");
  }
  return seed;
}

bool operator==(const ClientSecretKey& a, const ClientSecretKey& b) {
  return EVP_PKEY_eq(a.key_.get(), b.key_.get()) == 1;
}

std::ostream& operator<<(std::ostream& out, const ClientSecretKey& key) {
  out << "ClientSecretKey(public key ";
  for (std::uint8_t b : key.public_key()) out << fmt::format("{:02x}", b);
  return out << ')';
}

}  // namespace lumbrake::client
