/*
 * Implements the signature side of the TLS handshake: the bytes a TLS 1.3 CertificateVerify signs,
 * the schemes permitted there, the check of a peer's signature and the choice of a scheme for a
 * local certificate. PickScheme applies AllowedInTLS13 itself, while VerifyHandshakeSignature
 * checks only that the scheme fits the key, so a version rule has to be applied outside it.
 * Nothing here keeps state between calls.
 */
#include "lib/tls/signature.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/tls/x509.h"

namespace tarvok::lib::tls {

// With a 32-byte transcript hash the result is 64 + 33 + 1 + 32 = 130 bytes. The two context
// strings differ so that a signature made by one side cannot pass for the other's.
Bytes SignedContent13(bool client, ByteView transcript_hash) {
  static constexpr std::string_view kServer = "TLS 1.3, server CertificateVerify";
  static constexpr std::string_view kClient = "TLS 1.3, client CertificateVerify";
  std::string_view ctx = client ? kClient : kServer;
  Bytes out(64, 0x20);
  out.insert(out.end(), ctx.begin(), ctx.end());
  // The string_view leaves out the literal's terminator, so the separator byte has to be added by
  // hand.
  out.push_back(0);
  out.insert(out.end(), transcript_hash.begin(), transcript_hash.end());
  return out;
}

bool AllowedInTLS13(uint16_t scheme) {
  switch (scheme) {
    case kSigECDSAP256SHA256:
    case kSigECDSAP384SHA384:
    case kSigECDSAP521SHA512:
    case kSigRSAPSSRSAESHA256:
    case kSigRSAPSSRSAESHA384:
    case kSigRSAPSSRSAESHA512:
    case kSigEd25519:
    // These three have no named constant in types.h.
    case 0x0809:
    case 0x080a:
    case 0x080b: return true;
    default: return false;
  }
}

// Each stage has its own alert: an unreadable certificate, an unusable key, a scheme that does not
// fit the key, and last a signature that fails.
std::optional<ProtocolError> VerifyHandshakeSignature(ByteView cert_der, uint16_t scheme,
                                                      ByteView content, ByteView signature) {
  auto spki = CertificateSPKI(cert_der);
  if (!spki) return ProtocolError{Alert::kBadCertificate, spki.error().Message()};
  auto key = crypto::PublicKey::FromSpki(*spki);
  if (!key) {
    return ProtocolError{Alert::kUnsupportedCertificate,
                         fmt::format("tls: unsupported certificate key: {}", key.error().Message())};
  }
  auto s = static_cast<crypto::SignatureScheme>(scheme);
  if (!crypto::SchemeFitsKey(s, key->Type())) {
    return ProtocolError{Alert::kIllegalParameter,
                         fmt::format("tls: signature scheme 0x{:04x} does not fit the certificate key",
                                     scheme)};
  }
  if (!key->Verify(s, content, signature)) {
    return ProtocolError{Alert::kDecryptError, "tls: invalid signature by the peer's certificate"};
  }
  return std::nullopt;
}

// The order of `wanted` decides. With {0x0401, 0x0804} and an RSA key, 0x0401 is skipped as PKCS#1
// and 0x0804 is returned if the certificate's own list permits it.
std::optional<uint16_t> PickScheme(const Certificate& cert, const std::vector<uint16_t>& wanted) {
  if (!cert.key) return std::nullopt;
  for (uint16_t scheme : wanted) {
    if (!AllowedInTLS13(scheme)) continue;
    if (!crypto::SchemeFitsKey(static_cast<crypto::SignatureScheme>(scheme), cert.key->Type())) {
      continue;
    }
    const auto& allowed = cert.supported_signature_algorithms;
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), scheme) == allowed.end()) {
      continue;
    }
    return scheme;
  }
  return std::nullopt;
}

}  // namespace tarvok::lib::tls
