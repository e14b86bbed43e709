#include "crypto/ossl.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace lumbrake::crypto::ossl {

void fatal(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL failed in %s\n", what);
  std::abort();
}

MdCtx new_md_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fatal("EVP_MD_CTX_new");
  return ctx;
}

CipherCtx new_cipher_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fatal("EVP_CIPHER_CTX_new");
  return ctx;
}

const EVP_MD* sha_md(HashKind kind) {
  return kind == HashKind::Sha384 ? EVP_sha384() : EVP_sha256();
}

const EVP_CIPHER* fetch_cipher(const char* name) {
  const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (fetched == nullptr) fatal("EVP_CIPHER_fetch");
  return fetched;
}

std::string take_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace lumbrake::crypto::ossl
