// The certificate reader and both verifiers on arbitrary DER.
#include <cstddef>
#include <cstdint>

#include "crypto/provider.h"
#include "tls13/trust.h"
#include "tls13/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tls = lumbrake::tls13;
  static const lumbrake::crypto::Provider provider = lumbrake::crypto::make_crypto_provider();
  const lumbrake::crypto::ByteView der(data, size);
  (void)tls::read_certificate_key(der);
  const tls::SelfSignedCertificateVerifier pinned(*provider.signature_verification,
                                                  lumbrake::crypto::Bytes(32, 1));
  (void)pinned.verify_certificate(der, {}, "lumbrake");
  (void)pinned.verify_tls13_signature(der, der, 0x0807, der.first(std::min<std::size_t>(size, 64)));
  const tls::ClientKeyVerifier any(*provider.signature_verification, std::nullopt);
  (void)any.verify_certificate(der, {}, "");
  return 0;
}
