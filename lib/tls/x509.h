// The little the engine reads of an X.509 certificate itself: the subject
// public key that CertificateVerify is checked with. Chain and name checks
// belong to the CertificateVerifier the caller supplies.
#pragma once

#include "lib/runtime/error.h"
#include "lib/tls/wire.h"

namespace tarvok::lib::tls {

// The SubjectPublicKeyInfo (its whole DER element) inside a certificate;
// a view into der. Fails on anything that is not a well-formed certificate
// head.
runtime::Result<ByteView> CertificateSPKI(ByteView der);
// The signature value (the BIT STRING's bytes) that ends a certificate; a
// view into der.
runtime::Result<ByteView> CertificateSignature(ByteView der);
// The 32 raw key bytes of an Ed25519 SubjectPublicKeyInfo; empty for any
// other key.
ByteView Ed25519FromSPKI(ByteView spki);

}  // namespace tarvok::lib::tls
