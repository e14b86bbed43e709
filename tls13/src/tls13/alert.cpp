#include "tls13/alert.h"

namespace lumbrake::tls13 {

std::string_view alert_name(Alert alert) {
  switch (alert) {
    case Alert::CloseNotify:
      return "close_notify";
    case Alert::UnexpectedMessage:
      return "unexpected_message";
    case Alert::BadRecordMac:
      return "bad_record_mac";
    case Alert::HandshakeFailure:
      return "handshake_failure";
    case Alert::BadCertificate:
      return "bad_certificate";
    case Alert::UnsupportedCertificate:
      return "unsupported_certificate";
    case Alert::CertificateRevoked:
      return "certificate_revoked";
    case Alert::CertificateExpired:
      return "certificate_expired";
    case Alert::CertificateUnknown:
      return "certificate_unknown";
    case Alert::IllegalParameter:
      return "illegal_parameter";
    case Alert::UnknownCa:
      return "unknown_ca";
    case Alert::AccessDenied:
      return "access_denied";
    case Alert::DecodeError:
      return "decode_error";
    case Alert::DecryptError:
      return "decrypt_error";
    case Alert::ProtocolVersion:
      return "protocol_version";
    case Alert::InsufficientSecurity:
      return "insufficient_security";
    case Alert::InternalError:
      return "internal_error";
    case Alert::MissingExtension:
      return "missing_extension";
    case Alert::UnsupportedExtension:
      return "unsupported_extension";
    case Alert::UnrecognizedName:
      return "unrecognized_name";
    case Alert::CertificateRequired:
      return "certificate_required";
    case Alert::NoApplicationProtocol:
      return "no_application_protocol";
  }
  return "unknown";
}

std::string TlsError::describe() const {
  return std::string(alert_name(alert)) + " (" + std::to_string(static_cast<unsigned>(alert)) +
         "): " + message;
}

TlsError from_crypto(const crypto::Error& error, std::string_view what) {
  Alert alert = Alert::InternalError;
  switch (error.kind) {
    case crypto::ErrorKind::InvalidKeyShare:
      alert = Alert::IllegalParameter;
      break;
    case crypto::ErrorKind::InvalidSignature:
      alert = Alert::DecryptError;
      break;
    default:
      break;
  }
  return TlsError{alert, std::string(what) + ": " + error.message};
}

}  // namespace lumbrake::tls13
