#include "crypto/crypto_error.h"

namespace lumbrake::crypto {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::General:
      return "general error";
    case ErrorKind::InvalidKeyShare:
      return "invalid key share";
    case ErrorKind::EncryptError:
      return "encrypt error";
    case ErrorKind::DecryptError:
      return "decrypt error";
    case ErrorKind::InvalidSignature:
      return "invalid signature";
    case ErrorKind::RandomFailure:
      return "random failure";
    case ErrorKind::InvalidKey:
      return "invalid key";
    case ErrorKind::Other:
      return "other error";
  }
  return "unknown error";
}

}  // namespace lumbrake::crypto
