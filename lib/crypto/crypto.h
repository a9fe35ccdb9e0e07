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
//             XChaCha20-Poly1305, AES-128/192/256-CCM, AES-128/256-GCM-SIV,
//             ChaCha8-Poly1305, XChaCha8-Poly1305, Ascon-128/128a,
//             AEGIS-128L/256, LEA-128/192/256-GCM, Deoxys-II-256-128,
//             Rabbit-Poly1305, AEZ-384; seal and open into caller buffers,
//             in place allowed, no allocation per call (GCM-SIV excepted).
//   aez.h     Aez: AEZ v5 with any key, nonce, AD vector and expansion, and
//             its parts (Extract, E, AEZ-hash, AEZ-prf) for known answers.
//   cipher.h  BlockCipher (AES, Blowfish, Camellia, CAST5, Triple DES, and
//             our own TEA, XTEA and Twofish; ECB blocks), the QUIC header-protection
//             masks, StreamCipher (AES-CTR/CFB, ChaCha20 IETF and original,
//             XChaCha20, ChaCha8, XChaCha8, RC4, Blowfish-CFB, Camellia-CFB)
//             with a guard against counter wrap, Salsa20Xor.
//   tls_cbc.h TlsCbcCipher: TLS 1.2 AES-CBC + HMAC records with a
//             constant-time padding and MAC check.
//   blake3.h  BLAKE3 hash, keyed hash, derive_key, extendable output.
//   blake2s.h BLAKE2s-256, keyed BLAKE2s (1..32-byte tags), HMAC-BLAKE2s.
//   hpke.h    HPKE (RFC 9180) base and PSK modes: DHKEM(X25519,
//             HKDF-SHA256), HKDF-SHA256/384/512, AES-128/256-GCM,
//             ChaCha20-Poly1305, export-only.
//   kex.h     X25519, ECDH P-256/P-384 and X25519MLKEM768 as TLS key shares
//             (KeyShare, RespondKeyShare); raw X25519.
//   mlkem.h   ML-KEM-768 (FIPS 203) with its deterministic internal forms.
//   sign.h    PublicKey/PrivateKey: RSA PKCS#1 v1.5 and PSS, ECDSA P-256/
//             P-384/P-521, Ed25519 sign and verify by TLS SignatureScheme;
//             keys from SPKI/PKCS#8/PKCS#1/SEC1 DER, PEM and raw forms.
#pragma once

#include "lib/crypto/aead.h"
#include "lib/crypto/aez.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hpke.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/kex.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/secret.h"
#include "lib/crypto/sign.h"
#include "lib/crypto/tls_cbc.h"
