// Internal to the crypto provider: owning handles for OpenSSL objects, the EVP digest of each
// SHA-2 HashKind, and the treatment of OpenSSL failures that only resource exhaustion can cause.
//
// Thread safety: free functions and handle types without shared state, but KeptCipherCtx, which
// several threads may share (its calls take its lock).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "common/mutex.h"
#include "crypto/hash.h"

namespace lumbrake::crypto::ossl {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// EVP_MD_CTX_free and EVP_CIPHER_CTX_free wipe the state they held.
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Ends the process: an OpenSSL call failed that can only fail when memory runs out.
[[noreturn]] void fatal(const char* what);
// Calls fatal(what) unless ok == 1.
inline void require(int ok, const char* what) {
  if (ok != 1) fatal(what);
}

MdCtx new_md_ctx();
CipherCtx new_cipher_ctx();

// The EVP digest of a SHA-2 kind (Sha256 or Sha384).
const EVP_MD* sha_md(HashKind kind);

// The cipher of the default provider called `name` ("ChaCha20-Poly1305", "AES-128-GCM", ...),
// for the caller to keep for the process. OpenSSL 3 looks a cipher given as
// EVP_chacha20_poly1305() and the like up by name again on every initialisation, which is felt
// when it runs once per QUIC packet.
const EVP_CIPHER* fetch_cipher(const char* name);

// A cipher context set up once with a key, kept for the calls that follow, which then set only
// what changes (a nonce, an IV): the key schedule is not made again for every QUIC packet. Calls
// take a lock, so one object may be used from several threads. A copy starts without a context
// (it makes its own at its first call), and an assignment drops the one it had, as its owner's
// key changes with it.
class KeptCipherCtx {
 public:
  KeptCipherCtx() = default;
  KeptCipherCtx(const KeptCipherCtx&) {}
  KeptCipherCtx& operator=(const KeptCipherCtx&) {
    const MutexLock lock(mutex_);
    ctx_.reset();
    return *this;
  }

  // Runs `use(ctx)` on the context, made first with `cipher` and `key` for encryption (`encrypt`
  // 1) or decryption (0) when there is none yet. Returns what `use` returns.
  template <typename Use>
  auto with(const EVP_CIPHER* cipher, const std::uint8_t* key, int encrypt, Use&& use) {
    const MutexLock lock(mutex_);
    if (!ctx_) {
      ctx_ = new_cipher_ctx();
      require(EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key, nullptr, encrypt),
              "EVP_CipherInit_ex");
    }
    return std::forward<Use>(use)(ctx_.get());
  }

 private:
  Mutex mutex_;
  CipherCtx ctx_ LB_GUARDED_BY(mutex_);
};

// The text of the oldest queued OpenSSL error (or "unknown error"); clears the queue.
std::string take_error();

}  // namespace lumbrake::crypto::ossl
