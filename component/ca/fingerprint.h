// Certificate pinning by SHA-256 fingerprint.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "component/ca/config.h"

namespace tarvok::component::ca {

// 64 lower-case hexadecimal digits of SHA-256(data).
std::string CalculateFingerprint(std::span<const unsigned char> data);

// A verifier that accepts a peer whose leaf has the pinned digest, or whose
// chain holds a certificate with it that the leaf chains up to at the time
// of `time` (the system clock when null). The text is 64 hexadecimal
// digits of either case, colons anywhere, blanks around the whole.
Result<PeerCertificateVerifier> NewFingerprintVerifier(std::string_view fingerprint,
                                                       TimeSource time);

}  // namespace tarvok::component::ca
