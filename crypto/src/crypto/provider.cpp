#include "crypto/provider.h"

#include "crypto/random.h"

namespace lumbrake::crypto {

Result<void> Provider::fill_random(std::span<std::uint8_t> out) const {
  return fill_os_random(out);
}

Result<std::shared_ptr<const Ed25519Signer>> Provider::load_private_key(ByteView der) const {
  return Ed25519Signer::load(der);
}

Provider make_crypto_provider() {
  return Provider{
      std::vector<const CipherSuite*>(kAllCipherSuites.begin(), kAllCipherSuites.end()),
      {&kX25519},
      &signature_verification_table(),
  };
}

}  // namespace lumbrake::crypto
