// Sha1: an incremental SHA-1 over libcrypto, for the git blob digests of files and the
// manifest digest.
//
// Thread safety: one object per thread; objects are independent.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"

namespace lumbrake {

class Sha1 {
 public:
  using Bytes = std::array<std::uint8_t, 20>;

  // Fails only when libcrypto offers no SHA-1.
  static Result<Sha1> create();

  Status update(std::span<const char> data);
  Status update(std::span<const std::uint8_t> data);
  // The digest of everything fed so far; the object is spent afterwards.
  Result<Bytes> finish();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  explicit Sha1(EVP_MD_CTX* ctx) : ctx_(ctx) {}

  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace lumbrake
