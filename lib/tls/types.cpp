/*
 * Turns alert and cipher suite numbers into text. Both functions are plain switches over the
 * constants of types.h, and a number without a case yields its numeric form instead of an error,
 * so they can be called on values taken straight from a peer. They hold no state and return a new
 * string on each call.
 */
#include "lib/tls/types.h"

#include <fmt/format.h>

namespace tarvok::lib::tls {

// The switch has no default on purpose to its shape: every enumerator returns from its own case,
// and a compiler that checks enum switches can point out one added to Alert without a name here.
// Keep it that way when adding alerts.
std::string AlertName(Alert a) {
  switch (a) {
    case Alert::kCloseNotify: return "close_notify";
    case Alert::kUnexpectedMessage: return "unexpected_message";
    case Alert::kBadRecordMac: return "bad_record_mac";
    case Alert::kRecordOverflow: return "record_overflow";
    case Alert::kHandshakeFailure: return "handshake_failure";
    case Alert::kBadCertificate: return "bad_certificate";
    case Alert::kUnsupportedCertificate: return "unsupported_certificate";
    case Alert::kCertificateRevoked: return "certificate_revoked";
    case Alert::kCertificateExpired: return "certificate_expired";
    case Alert::kCertificateUnknown: return "certificate_unknown";
    case Alert::kIllegalParameter: return "illegal_parameter";
    case Alert::kUnknownCA: return "unknown_ca";
    case Alert::kAccessDenied: return "access_denied";
    case Alert::kDecodeError: return "decode_error";
    case Alert::kDecryptError: return "decrypt_error";
    case Alert::kProtocolVersion: return "protocol_version";
    case Alert::kInsufficientSecurity: return "insufficient_security";
    case Alert::kInternalError: return "internal_error";
    case Alert::kInappropriateFallback: return "inappropriate_fallback";
    case Alert::kUserCanceled: return "user_canceled";
    case Alert::kNoRenegotiation: return "no_renegotiation";
    case Alert::kMissingExtension: return "missing_extension";
    case Alert::kUnsupportedExtension: return "unsupported_extension";
    case Alert::kUnrecognizedName: return "unrecognized_name";
    case Alert::kBadCertificateStatusResponse: return "bad_certificate_status_response";
    case Alert::kUnknownPSKIdentity: return "unknown_psk_identity";
    case Alert::kCertificateRequired: return "certificate_required";
    case Alert::kNoApplicationProtocol: return "no_application_protocol";
    case Alert::kECHRequired: return "ech_required";
  }
  // Alert has a fixed uint8_t base, so any byte can be cast to it, listed or not; such values end
  // up here. 41, for example, gives "alert(41)". The cast to int is what lets fmt print a scoped
  // enum as a number.
  return fmt::format("alert({})", static_cast<int>(a));
}

// Covers only part of the suites that types.h declares.
std::string CipherSuiteName(uint16_t suite) {
  switch (suite) {
    case kTLS_AES_128_GCM_SHA256: return "TLS_AES_128_GCM_SHA256";
    case kTLS_AES_256_GCM_SHA384: return "TLS_AES_256_GCM_SHA384";
    case kTLS_CHACHA20_POLY1305_SHA256: return "TLS_CHACHA20_POLY1305_SHA256";
    case kTLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256: return "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    case kTLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256: return "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
    case kTLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384: return "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
    case kTLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384: return "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384";
    // This constant and the RSA one below leave the hash out of their names, but the text returned
    // carries the full name with _SHA256.
    case kTLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305:
      return "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256";
    case kTLS_ECDHE_RSA_WITH_CHACHA20_POLY1305: return "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256";
    case kTLS_ECDHE_RSA_WITH_AES_128_CBC_SHA: return "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA";
    case kTLS_ECDHE_RSA_WITH_AES_256_CBC_SHA: return "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA";
    case kTLS_RSA_WITH_AES_128_GCM_SHA256: return "TLS_RSA_WITH_AES_128_GCM_SHA256";
    case kTLS_RSA_WITH_AES_256_GCM_SHA384: return "TLS_RSA_WITH_AES_256_GCM_SHA384";
    case kTLS_RSA_WITH_AES_128_CBC_SHA: return "TLS_RSA_WITH_AES_128_CBC_SHA";
    case kTLS_RSA_WITH_AES_256_CBC_SHA: return "TLS_RSA_WITH_AES_256_CBC_SHA";
    // Four hex digits with leading zeros: 0x000a prints as "0x000a", not "0xa".
    default: return fmt::format("0x{:04x}", suite);
  }
}

}  // namespace tarvok::lib::tls
