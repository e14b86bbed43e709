// CertificateVerifier: how the handshake engine decides whether to trust the peer. The client
// gives it the server's certificate chain and CertificateVerify; the server, when it asks for a
// client certificate, gives it the client's. Implementations: SelfSignedCertificateVerifier and
// ClientKeyVerifier in trust.h.
//
// Thread safety: implementations must be immutable after construction; they are shared between
// engines through std::shared_ptr<const CertificateVerifier> and called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/crypto_error.h"
#include "tls13/alert.h"

namespace lumbrake::tls13 {

using crypto::Bytes;
using crypto::ByteView;

class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;

  // The signature schemes accepted in the peer's CertificateVerify, most preferred first. The
  // client advertises exactly this list in signature_algorithms, the server in the
  // CertificateRequest.
  virtual std::vector<std::uint16_t> supported_verify_schemes() const = 0;

  // Checks the peer's end-entity certificate (DER). `intermediates` are the rest of the chain
  // as sent; `server_name` is the name the client asked for (empty on the server). On failure
  // the error's alert is sent to the peer (usually bad_certificate).
  virtual Result<void> verify_certificate(ByteView end_entity, std::span<const Bytes> intermediates,
                                          std::string_view server_name) const = 0;

  // Checks a TLS 1.3 CertificateVerify: `signature` under `scheme` over `message` (the signed
  // content of RFC 8446 section 4.4.3, already assembled) by the key in `end_entity`. The engine
  // has already checked that `scheme` is one of supported_verify_schemes().
  virtual Result<void> verify_tls13_signature(ByteView message, ByteView end_entity,
                                              std::uint16_t scheme, ByteView signature) const = 0;

 protected:
  CertificateVerifier() = default;
  CertificateVerifier(const CertificateVerifier&) = default;
  CertificateVerifier& operator=(const CertificateVerifier&) = default;
};

}  // namespace lumbrake::tls13
