// Handshake signatures: what TLS 1.3 signs, which schemes it allows, and
// checking a peer's signature against its certificate.
#pragma once

#include <optional>
#include <vector>

#include "lib/tls/config.h"
#include "lib/tls/record.h"

namespace tarvok::lib::tls {

// 64 spaces, the context string, a zero byte and the transcript hash.
Bytes SignedContent13(bool client, ByteView transcript_hash);
// TLS 1.3 forbids PKCS#1 v1.5 and SHA-1 in handshake signatures.
bool AllowedInTLS13(uint16_t scheme);
// Checks signature by the certificate's key; nothing on success, else the
// alert and message to fail with.
std::optional<ProtocolError> VerifyHandshakeSignature(ByteView cert_der, uint16_t scheme,
                                                      ByteView content, ByteView signature);
// The first scheme of `wanted` that the certificate's key can make in TLS
// 1.3 (within its supported_signature_algorithms, when it lists any).
std::optional<uint16_t> PickScheme(const Certificate& cert, const std::vector<uint16_t>& wanted);

}  // namespace tarvok::lib::tls
