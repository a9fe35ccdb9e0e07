// lib/crypto: the one seam for cryptography. Protocol code includes these
// headers and never OpenSSL's or libsodium's; no OpenSSL type appears in
// them. Failures are Result/Status values (lib/runtime/error.h); a caller's
// misuse of fixed sizes (a digest buffer too short, an HKDF length over the
// limit) is a bug and throws.
//
// What it offers:
//   secret.h  SecretBytes (wiped on destruction), Cleanse, ConstantTimeEqual,
//             RandomBytes (OpenSSL's CSPRNG).
//   hash.h    MD5, SHA-1, SHA-224/256/384/512 one-shot and incremental
//             (Hash, copyable for transcript snapshots); HMAC (Hmac,
//             HmacDigest).
//   kdf.h     HKDF extract/expand, TLS 1.3 HKDF-Expand-Label and
//             Derive-Secret, PBKDF2, Argon2id.
//   aead.h    Aead: AES-128/192/256-GCM, ChaCha20-Poly1305,
//             XChaCha20-Poly1305, AES-128/192/256-CCM; seal and open into
//             caller buffers, in place allowed, no allocation per call.
//   kex.h     X25519, ECDH P-256/P-384 and X25519MLKEM768 as TLS key shares
//             (KeyShare, RespondKeyShare); raw X25519.
//   mlkem.h   ML-KEM-768 (FIPS 203) with its deterministic internal forms.
//   sign.h    PublicKey/PrivateKey: RSA PKCS#1 v1.5 and PSS, ECDSA P-256/
//             P-384/P-521, Ed25519 sign and verify by TLS SignatureScheme;
//             keys from SPKI/PKCS#8/PKCS#1/SEC1 DER, PEM and raw forms.
#pragma once

#include "lib/crypto/aead.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/kex.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/secret.h"
#include "lib/crypto/sign.h"
