#include "common/sha1.h"

namespace lumbrake {

Result<Sha1> Sha1::create() {
  Sha1 sha(EVP_MD_CTX_new());
  if (!sha.ctx_ || EVP_DigestInit_ex(sha.ctx_.get(), EVP_sha1(), nullptr) != 1) {
    return ErrorChain::message("SHA-1 is not available from libcrypto");
  }
  return sha;
}

Status Sha1::update(std::span<const char> data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    return ErrorChain::message("SHA-1 update failed");
  }
  return {};
}

Status Sha1::update(std::span<const std::uint8_t> data) {
  return update(std::span(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<Sha1::Bytes> Sha1::finish() {
  Bytes bytes{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), bytes.data(), &length) != 1 || length != bytes.size()) {
    return ErrorChain::message("SHA-1 finalisation failed");
  }
  return bytes;
}

}  // namespace lumbrake
