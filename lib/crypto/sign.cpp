/*
 * Loads, generates and exports RSA, RSA-PSS, ECDSA and Ed25519 keys over OpenSSL 3, signs and
 * verifies with them, and converts ECDSA signatures between DER and their two numbers. A factory
 * ends in an immutable Impl, held by shared_ptr, that pairs the EVP_PKEY with its KeyType. Verify
 * and Sign first pass CheckFits, which ties scheme to key type, and then split: a key with a
 * prepared ECDSA context hashes the message here and works on a duplicate of that context, while
 * other keys go through InitContext and OpenSSL's one-shot digest calls. Public keys in DER try a
 * small built-in reader before OpenSSL's decoder.
 */
#include "lib/crypto/sign.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "lib/crypto/hash.h"
#include "lib/crypto/openssl_util.h"

namespace tarvok::lib::crypto {

namespace {

bool IsEcdsa(KeyType t) {
  return t == KeyType::kEcdsaP256 || t == KeyType::kEcdsaP384 || t == KeyType::kEcdsaP521;
}

// An ECDSA context prepared once per key. OpenSSL 3 looks the signature
// algorithm and the digest up by name, under its method store's locks, on
// every EVP_DigestSignInit/VerifyInit; duplicating a prepared context skips
// all of that, and the message is hashed here on a digest fetched once.
detail::PkeyCtxPtr EcdsaTemplate(EVP_PKEY* key, KeyType type, bool sign) {
  // A null result is not an error: Verify and Sign test the pointer, and null sends RSA and
  // Ed25519 keys down their general path.
  if (!IsEcdsa(type)) return nullptr;
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1) {
    // The general path below still works (and reports what is wrong).
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

}  // namespace

// Member order matters: ecdsa is built from key.get(), and members are initialised in the order
// they are declared, so key has to stay above ecdsa. Once built, an Impl is only held as const and
// may be shared by several PublicKey objects and by the cache in FromSpki.
struct PublicKey::Impl {
  Impl(detail::PkeyPtr k, KeyType t) : key(std::move(k)), type(t), ecdsa(EcdsaTemplate(key.get(), t, false)) {}
  detail::PkeyPtr key;
  KeyType type;
  detail::PkeyCtxPtr ecdsa;  // verify-initialised; duplicated per check
};
// The same order rule holds here. The template differs from the public one only in being
// initialised for signing, since OpenSSL refuses to sign on a context set up for verifying.
struct PrivateKey::Impl {
  Impl(detail::PkeyPtr k, KeyType t) : key(std::move(k)), type(t), ecdsa(EcdsaTemplate(key.get(), t, true)) {}
  detail::PkeyPtr key;
  KeyType type;
  detail::PkeyCtxPtr ecdsa;  // sign-initialised; duplicated per signature
};

namespace {

using detail::OpenSslError;
using detail::PkeyPtr;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Never prompt on a terminal for a passphrase: encrypted keys simply fail.
int NoPassphrase(char*, int, int, void*) { return -1; }

Result<KeyType> TypeOf(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return KeyType::kRsa;
    case EVP_PKEY_RSA_PSS: return KeyType::kRsaPss;
    case EVP_PKEY_ED25519: return KeyType::kEd25519;
    case EVP_PKEY_EC: {
      char name[64] = {};
      size_t n = 0;
      // This break leaves the switch, so an EC key whose group name can't be read ends as an
      // unsupported key type, not an unsupported curve.
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &n) != 1) break;
      std::string_view g(name, n);
      // One curve goes by several names (prime256v1, P-256 and secp256r1 are the same), so each
      // spelling is matched.
      if (g == "prime256v1" || g == "P-256" || g == "secp256r1") return KeyType::kEcdsaP256;
      if (g == "secp384r1" || g == "P-384") return KeyType::kEcdsaP384;
      if (g == "secp521r1" || g == "P-521") return KeyType::kEcdsaP521;
      return Fail(fmt::format("crypto: unsupported curve {}", g));
    }
    default: break;
  }
  return Fail("crypto: unsupported key type");
}

// A strict reader of the few DER forms a SubjectPublicKeyInfo holds.
class Der {
 public:
  explicit Der(std::span<const uint8_t> in) : in_(in) {}
  bool Empty() const { return in_.empty(); }
  // The contents of the next element of this tag (definite lengths only).
  bool Next(uint8_t tag, std::span<const uint8_t>* out) {
    // Each failing return comes before in_ or *out is changed, so a reader that refused one tag
    // still stands at the same element.
    if (in_.size() < 2 || in_[0] != tag) return false;
    size_t len = in_[1], head = 2;
    // With the top bit set, the low seven bits count the length bytes that follow. The bytes 82 01
    // 22 give n = 2, len = 0x122 = 290 and head = 4.
    if (len & 0x80) {
      size_t n = len & 0x7f;
      // Zero length bytes would be the indefinite form; the limit of two caps an element's
      // contents at 65535 bytes.
      if (n == 0 || n > 2 || in_.size() < 2 + n) return false;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | in_[2 + i];
      // So 81 7f is refused because 7f fits the single-byte form, and 82 00 ff because 81 ff would
      // do.
      if (len < 0x80 || (n == 2 && len < 0x100)) return false;  // not the shortest form
      head = 2 + n;
    }
    // Written as a subtraction that can't wrap: the checks above have already shown that in_ holds
    // at least head bytes.
    if (in_.size() - head < len) return false;
    *out = in_.subspan(head, len);
    in_ = in_.subspan(head + len);
    return true;
  }

 private:
  std::span<const uint8_t> in_;
};

bool Equal(std::span<const uint8_t> a, std::initializer_list<uint8_t> b) {
  // Sizes are compared first because this form of std::equal reads as many bytes from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A positive INTEGER's magnitude, big-endian, without its sign byte.
bool UnsignedInteger(Der* d, std::span<const uint8_t>* out) {
  std::span<const uint8_t> v;
  // A set top bit in the first byte means a negative number in DER, which no modulus or exponent
  // may be.
  if (!d->Next(0x02, &v) || v.empty() || (v[0] & 0x80)) return false;
  // A leading zero is allowed only where it keeps the next byte from reading as a sign: 00 80
  // yields 80, 00 7f is refused, and a lone 00 stays as the value zero.
  if (v.size() > 1 && v[0] == 0) {
    if (!(v[1] & 0x80)) return false;  // not the shortest form
    v = v.subspan(1);
  }
  *out = v;
  return true;
}

PkeyPtr RsaFromParts(std::span<const uint8_t> n, std::span<const uint8_t> e) {
  // OSSL_PARAM integers are in native byte order.
  std::vector<uint8_t> n_le(n.rbegin(), n.rend()), e_le(e.rbegin(), e.rend());
  // The params only point into n_le and e_le, so both vectors must live until EVP_PKEY_fromdata
  // has returned. A failure gives null and leaves the verdict to the caller: FromRsa reports it,
  // FromSpkiParts falls back to the general decoder.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N, n_le.data(), n_le.size()),
                         OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E, e_le.data(), e_le.size()),
                         OSSL_PARAM_construct_end()};
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return PkeyPtr(raw);
}

// What a scheme means to OpenSSL: the digest to use and the family of padding or algorithm. Which
// keys may use it is decided separately, in SchemeFitsKey.
struct SchemeInfo {
  HashAlgorithm hash;
  enum Kind { kPkcs1, kPss, kEcdsa, kEd25519 } kind;
};

Result<SchemeInfo> Info(SignatureScheme s) {
  using S = SignatureScheme;
  using H = HashAlgorithm;
  switch (s) {
    case S::kRsaPkcs1Sha1: return SchemeInfo{H::kSha1, SchemeInfo::kPkcs1};
    case S::kRsaPkcs1Sha256: return SchemeInfo{H::kSha256, SchemeInfo::kPkcs1};
    case S::kRsaPkcs1Sha384: return SchemeInfo{H::kSha384, SchemeInfo::kPkcs1};
    case S::kRsaPkcs1Sha512: return SchemeInfo{H::kSha512, SchemeInfo::kPkcs1};
    case S::kEcdsaSha1: return SchemeInfo{H::kSha1, SchemeInfo::kEcdsa};
    case S::kEcdsaSecp256r1Sha256: return SchemeInfo{H::kSha256, SchemeInfo::kEcdsa};
    case S::kEcdsaSecp384r1Sha384: return SchemeInfo{H::kSha384, SchemeInfo::kEcdsa};
    case S::kEcdsaSecp521r1Sha512: return SchemeInfo{H::kSha512, SchemeInfo::kEcdsa};
    // The RSAE and PSS variants get identical parameters; they differ only in the key type
    // SchemeFitsKey demands.
    case S::kRsaPssRsaeSha256:
    case S::kRsaPssPssSha256: return SchemeInfo{H::kSha256, SchemeInfo::kPss};
    case S::kRsaPssRsaeSha384:
    case S::kRsaPssPssSha384: return SchemeInfo{H::kSha384, SchemeInfo::kPss};
    case S::kRsaPssRsaeSha512:
    case S::kRsaPssPssSha512: return SchemeInfo{H::kSha512, SchemeInfo::kPss};
    // The hash here is a filler that nothing reads: InitContext passes no digest for this kind,
    // and Ed25519 keys have no ECDSA template.
    case S::kEd25519: return SchemeInfo{H::kSha256, SchemeInfo::kEd25519};
  }
  // Reached when a number cast to the enum matches none of the cases above.
  return Fail(fmt::format("crypto: unknown signature scheme {:#06x}", static_cast<unsigned>(s)));
}

// Verify and Sign call this before anything else, and their ECDSA branch depends on it: that
// branch looks only at the key's template and never at info->kind, so an RSA scheme must have been
// turned away by then.
Result<SchemeInfo> CheckFits(SignatureScheme s, KeyType type) {
  auto info = Info(s);
  if (!info) return info;
  if (!SchemeFitsKey(s, type)) {
    return Fail(fmt::format("crypto: signature scheme {:#06x} does not fit the key", static_cast<unsigned>(s)));
  }
  return info;
}

// Sets up a digest-sign or digest-verify context for scheme.
Status InitContext(EVP_MD_CTX* mctx, EVP_PKEY* key, const SchemeInfo& info, bool sign) {
  EVP_PKEY_CTX* pctx = nullptr;
  const char* md = nullptr;
  // Ed25519 takes the message itself, and OpenSSL rejects a digest name for it, so md stays null
  // there.
  if (info.kind != SchemeInfo::kEd25519) md = EVP_MD_get0_name(detail::Md(static_cast<int>(info.hash)));
  // The init call creates pctx inside mctx, which owns it. The padding settings below therefore
  // have to come after this call, and pctx must not be freed here.
  int ok = sign ? EVP_DigestSignInit_ex(mctx, &pctx, md, nullptr, nullptr, key, nullptr)
                : EVP_DigestVerifyInit_ex(mctx, &pctx, md, nullptr, nullptr, key, nullptr);
  if (ok != 1) return Fail(OpenSslError("crypto: signature init"));
  if (info.kind == SchemeInfo::kPss) {
    // The salt is as long as the digest (32 bytes for SHA-256) and MGF1 uses the same hash. When
    // verifying, this also makes a signature with another salt length fail.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, md, nullptr) != 1) {
      return Fail(OpenSslError("crypto: PSS parameters"));
    }
  } else if (info.kind == SchemeInfo::kPkcs1) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
      return Fail(OpenSslError("crypto: PKCS#1 parameters"));
    }
  }
  return {};
}

// Ed25519 is given a fixed size; for the others OpenSSL answers, for example 521 for P-521.
int BitsOf(EVP_PKEY* key, KeyType type) { return type == KeyType::kEd25519 ? 256 : EVP_PKEY_get_bits(key); }

}  // namespace

// The match is strict: the RSAE schemes take only plain RSA keys, the PSS ones only RSA-PSS keys,
// and each SHA-2 ECDSA scheme a single curve, so a P-384 key with kEcdsaSecp256r1Sha256 gives
// false. Only the SHA-1 ECDSA scheme takes all three curves. A value outside the enum fits no key.
bool SchemeFitsKey(SignatureScheme scheme, KeyType type) {
  using S = SignatureScheme;
  switch (scheme) {
    case S::kRsaPkcs1Sha1:
    case S::kRsaPkcs1Sha256:
    case S::kRsaPkcs1Sha384:
    case S::kRsaPkcs1Sha512:
    case S::kRsaPssRsaeSha256:
    case S::kRsaPssRsaeSha384:
    case S::kRsaPssRsaeSha512: return type == KeyType::kRsa;
    case S::kRsaPssPssSha256:
    case S::kRsaPssPssSha384:
    case S::kRsaPssPssSha512: return type == KeyType::kRsaPss;
    case S::kEcdsaSha1:
      return type == KeyType::kEcdsaP256 || type == KeyType::kEcdsaP384 || type == KeyType::kEcdsaP521;
    case S::kEcdsaSecp256r1Sha256: return type == KeyType::kEcdsaP256;
    case S::kEcdsaSecp384r1Sha384: return type == KeyType::kEcdsaP384;
    case S::kEcdsaSecp521r1Sha512: return type == KeyType::kEcdsaP521;
    case S::kEd25519: return type == KeyType::kEd25519;
  }
  return false;
}

// ---- PublicKey

Result<PublicKey> PublicKey::FromSpki(std::span<const uint8_t> der) {
  // OpenSSL 3.0 decodes a SubjectPublicKeyInfo through its decoder
  // framework, at about 150 us a key: a handshake's peer key would cost more
  // than the signature check. The common forms are read here and built
  // from their parts (about 25 us); anything else goes to OpenSSL's decoder.
  //
  // A client meets the same few servers again and again, so each thread
  // keeps the last few keys it read, matched by their exact bytes: a full
  // handshake with a known server then reads no key at all.
  struct Cached {
    std::vector<uint8_t> der;
    std::shared_ptr<const Impl> impl;
  };
  // Being thread-local, the cache needs no lock. Entries hold a shared_ptr, so overwriting a slot
  // never pulls the key from under a PublicKey still in use.
  thread_local std::array<Cached, 8> cache;
  thread_local size_t next = 0;
  for (const Cached& c : cache) {
    // The impl test skips unused slots. Without it an empty der would equal a fresh slot's empty
    // bytes and come back as a key with a null Impl.
    if (c.impl && std::ranges::equal(c.der, der)) return PublicKey(c.impl);
  }
  auto remember = [&](PublicKey key) {
    // Slots are reused in turn, whether or not they were hit lately: the ninth new key replaces
    // the first. Only keys that were read successfully get this far, so a bad encoding is parsed
    // again each time.
    Cached& slot = cache[next++ % cache.size()];
    slot.der.assign(der.begin(), der.end());
    slot.impl = key.impl_;
    return key;
  };
  // An empty result only means the short reader did not take this encoding; the decoder below
  // gives the final answer.
  if (auto fast = FromSpkiParts(der)) return remember(std::move(*fast));
  const unsigned char* p = der.data();
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  // d2i_PUBKEY moves p past what it consumed and does not object to leftovers, so the end is
  // compared here. The key has no owner yet at this point, hence the explicit free.
  if (raw && p != der.data() + der.size()) {
    EVP_PKEY_free(raw);
    return Fail("crypto: trailing bytes after public key");
  }
  PkeyPtr key(raw);
  if (!key) return Fail(OpenSslError("crypto: bad SubjectPublicKeyInfo"));
  auto type = TypeOf(key.get());
  if (!type) return Fail(type.error());
  return remember(PublicKey(std::make_shared<const Impl>(Impl{std::move(key), *type})));
}

// Reads SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING } level by level, with an Empty()
// check after each so that leftover bytes are refused. A P-256 key has 89 content bytes: 2 + 19
// for the algorithm and 2 + 66 for the bit string. Any surprise returns nullopt rather than an
// error, and FromSpki then asks OpenSSL.
std::optional<PublicKey> PublicKey::FromSpkiParts(std::span<const uint8_t> der) {
  Der outer(der);
  std::span<const uint8_t> body, alg_body, alg_oid, key_bits;
  if (!outer.Next(0x30, &body) || !outer.Empty()) return std::nullopt;
  Der fields(body);
  if (!fields.Next(0x30, &alg_body) || !fields.Next(0x03, &key_bits) || !fields.Empty()) return std::nullopt;
  // A BIT STRING opens with its count of unused bits, which must be zero for whole bytes. Dropping
  // it turns the 66 bytes of a P-256 key into the 65-byte point.
  if (key_bits.empty() || key_bits[0] != 0) return std::nullopt;  // unused bits
  std::span<const uint8_t> key = key_bits.subspan(1);
  Der algorithm(alg_body);
  if (!algorithm.Next(0x06, &alg_oid)) return std::nullopt;
  // id-ecPublicKey with a named curve.
  if (Equal(alg_oid, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01})) {
    std::span<const uint8_t> curve;
    // Exactly one curve OID may follow. Parameters spelled out as a SEQUENCE don't carry tag 0x06
    // and go to OpenSSL's decoder.
    if (!algorithm.Next(0x06, &curve) || !algorithm.Empty()) return std::nullopt;
    KeyType type;
    if (Equal(curve, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07})) {
      type = KeyType::kEcdsaP256;
    } else if (Equal(curve, {0x2b, 0x81, 0x04, 0x00, 0x22})) {
      type = KeyType::kEcdsaP384;
    } else if (Equal(curve, {0x2b, 0x81, 0x04, 0x00, 0x23})) {
      type = KeyType::kEcdsaP521;
    } else {
      return std::nullopt;
    }
    auto k = FromEcPoint(type, key);
    // The reason for the failure is dropped on purpose of the fallback: the error a caller sees
    // comes from the general decoder.
    if (!k) return std::nullopt;
    return std::move(*k);
  }
  // id-Ed25519, no parameters.
  if (Equal(alg_oid, {0x2b, 0x65, 0x70})) {
    if (!algorithm.Empty() || key.size() != 32) return std::nullopt;
    auto k = FromEd25519(key);
    if (!k) return std::nullopt;
    return std::move(*k);
  }
  // rsaEncryption with NULL parameters: RSAPublicKey { n, e }.
  if (Equal(alg_oid, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01})) {
    std::span<const uint8_t> null_param, rsa_body, n, e;
    if (!algorithm.Next(0x05, &null_param) || !null_param.empty() || !algorithm.Empty()) return std::nullopt;
    // For RSA the bit string wraps a second DER structure, so a new reader starts on its contents.
    Der rsa(key);
    if (!rsa.Next(0x30, &rsa_body) || !rsa.Empty()) return std::nullopt;
    Der parts(rsa_body);
    if (!UnsignedInteger(&parts, &n) || !UnsignedInteger(&parts, &e) || !parts.Empty()) return std::nullopt;
    PkeyPtr k = RsaFromParts(n, e);
    if (!k) return std::nullopt;
    return PublicKey(std::make_shared<const Impl>(Impl{std::move(k), KeyType::kRsa}));
  }
  // RSA-PSS keys end up here, as no branch above builds kRsaPss; they get their type from TypeOf
  // in FromSpki.
  return std::nullopt;
}

Result<PublicKey> PublicKey::FromPem(std::string_view pem) {
  // The BIO reads pem in place and by length, so the text needs no terminating zero but must
  // outlive the BIO.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(OpenSslError("crypto: PEM"));
  PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) return Fail(OpenSslError("crypto: bad public key PEM"));
  auto type = TypeOf(key.get());
  if (!type) return Fail(type.error());
  return PublicKey(std::make_shared<const Impl>(Impl{std::move(key), *type}));
}

Result<PublicKey> PublicKey::FromEd25519(std::span<const uint8_t> raw32) {
  // Checked first because the call below is told to read 32 bytes whatever the span holds.
  if (raw32.size() != 32) return Fail("crypto: Ed25519 public key must be 32 bytes");
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw32.data(), 32));
  if (!key) return Fail(OpenSslError("crypto: bad Ed25519 public key"));
  return PublicKey(std::make_shared<const Impl>(Impl{std::move(key), KeyType::kEd25519}));
}

// Takes the point in its encoded form, for instance 04, X and Y, which is 65 bytes on P-256. The
// import refuses bytes that don't decode to a point on the curve.
Result<PublicKey> PublicKey::FromEcPoint(KeyType curve, std::span<const uint8_t> point) {
  const char* name = curve == KeyType::kEcdsaP256   ? "P-256"
                     : curve == KeyType::kEcdsaP384 ? "P-384"
                     : curve == KeyType::kEcdsaP521 ? "P-521"
                                                    : nullptr;
  if (!name) return Fail("crypto: not an elliptic curve key type");
  // OSSL_PARAM constructors want non-const pointers even for input, hence the casts. A length of 0
  // for the group name makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(name), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (point.empty() || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return Fail(OpenSslError("crypto: bad curve point"));
  }
  return PublicKey(std::make_shared<const Impl>(Impl{PkeyPtr(raw), curve}));
}

Result<PublicKey> PublicKey::FromRsa(std::span<const uint8_t> n, std::span<const uint8_t> e) {
  // RsaFromParts does not check for empty numbers, so it is done here; on the DER path
  // UnsignedInteger has already refused them.
  if (n.empty() || e.empty()) return Fail("crypto: bad RSA public key");
  PkeyPtr key = RsaFromParts(n, e);
  if (!key) return Fail(OpenSslError("crypto: bad RSA public key"));
  return PublicKey(std::make_shared<const Impl>(Impl{std::move(key), KeyType::kRsa}));
}

KeyType PublicKey::Type() const { return impl_->type; }
int PublicKey::Bits() const { return BitsOf(impl_->key.get(), impl_->type); }

Status PublicKey::Verify(SignatureScheme scheme, std::span<const uint8_t> message,
                         std::span<const uint8_t> signature) const {
  auto info = CheckFits(scheme, impl_->type);
  if (!info) return Fail(info.error());
  if (impl_->ecdsa) {
    uint8_t digest[kMaxHashSize];
    // Only the first HashSize bytes of the buffer are filled and passed on, 32 of them for
    // SHA-256.
    Digest(info->hash, message, digest);
    detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_dup(impl_->ecdsa.get()));
    // Running out of memory throws, so that it can't be taken for a bad signature.
    if (!ctx) throw std::bad_alloc();
    // The result must be compared with 1: OpenSSL returns 0 for a mismatch and may return a
    // negative number for other errors, which a plain truth test would accept.
    if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest, HashSize(info->hash)) != 1) {
      // OpenSSL's error queue belongs to the thread. Entries left by a rejected signature would
      // still be there when a later, unrelated call reports its own failure.
      ERR_clear_error();
      return Fail("crypto: verification failed");
    }
    return {};
  }
  detail::MdCtxPtr mctx(EVP_MD_CTX_new());
  if (!mctx) throw std::bad_alloc();
  if (auto st = InitContext(mctx.get(), impl_->key.get(), *info, false); !st) return st;
  // The one-shot call is needed for Ed25519, which OpenSSL does not offer through separate update
  // calls.
  if (EVP_DigestVerify(mctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    ERR_clear_error();
    return Fail("crypto: verification failed");
  }
  return {};
}

Result<std::vector<uint8_t>> PublicKey::SpkiDer() const {
  int n = i2d_PUBKEY(impl_->key.get(), nullptr);
  if (n <= 0) return Fail(OpenSslError("crypto: public key export"));
  std::vector<uint8_t> out(static_cast<size_t>(n));
  // i2d_PUBKEY advances the pointer it is given, so it gets a copy and out keeps its start. The
  // first call, with null, only measured the length.
  unsigned char* p = out.data();
  if (i2d_PUBKEY(impl_->key.get(), &p) != n) return Fail(OpenSslError("crypto: public key export"));
  return out;
}

Result<std::vector<uint8_t>> PublicKey::Ed25519Raw() const {
  if (impl_->type != KeyType::kEd25519) return Fail("crypto: not an Ed25519 key");
  std::vector<uint8_t> out(32);
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(impl_->key.get(), out.data(), &n) != 1) return Fail(OpenSslError("crypto"));
  return out;
}

Result<std::vector<uint8_t>> PublicKey::RsaEncryptPkcs1(std::span<const uint8_t> plaintext) const {
  // RSA-PSS keys are refused too, being for signatures only. PKCS#1 padding takes at least 11
  // bytes, so a 2048-bit key encrypts at most 256 - 11 = 245 bytes and longer input fails.
  if (impl_->type != KeyType::kRsa) return Fail("crypto: not an RSA encryption key");
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return Fail(OpenSslError("crypto: RSA encrypt"));
  }
  size_t n = 0;
  // With a null output this asks only for the buffer size; the second call then stores the length
  // actually written in n, which the final resize applies.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plaintext.data(), plaintext.size()) != 1) {
    return Fail(OpenSslError("crypto: RSA encrypt"));
  }
  std::vector<uint8_t> out(n);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, plaintext.data(), plaintext.size()) != 1) {
    return Fail(OpenSslError("crypto: RSA encrypt"));
  }
  out.resize(n);
  return out;
}

// ---- PrivateKey

Result<PrivateKey> PrivateKey::FromDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  // OpenSSL works out the encoding by itself, so PKCS#8 and the older per-algorithm forms are both
  // accepted.
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Fail(OpenSslError("crypto: bad private key DER"));
  auto type = TypeOf(key.get());
  if (!type) return Fail(type.error());
  return PrivateKey(std::make_shared<const Impl>(Impl{std::move(key), *type}));
}

Result<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(OpenSslError("crypto: PEM"));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  // The error text never carries key bytes: OpenSSL reports only positions.
  if (!key) return Fail(OpenSslError("crypto: bad private key PEM"));
  auto type = TypeOf(key.get());
  if (!type) return Fail(type.error());
  return PrivateKey(std::make_shared<const Impl>(Impl{std::move(key), *type}));
}

// The seed is the 32-byte private key as Ed25519 defines it. OpenSSL derives the public half from
// it, and Ed25519Seed gives the same bytes back.
Result<PrivateKey> PrivateKey::FromEd25519Seed(std::span<const uint8_t> seed32) {
  if (seed32.size() != 32) return Fail("crypto: Ed25519 seed must be 32 bytes");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), 32));
  if (!key) return Fail(OpenSslError("crypto: bad Ed25519 seed"));
  return PrivateKey(std::make_shared<const Impl>(Impl{std::move(key), KeyType::kEd25519}));
}

// rsa_bits matters only to the two RSA types. In every case a failure leaves raw null, so the
// single check after the switch covers them all, along with a type that matches no case.
Result<PrivateKey> PrivateKey::Generate(KeyType type, int rsa_bits) {
  EVP_PKEY* raw = nullptr;
  switch (type) {
    // EVP_PKEY_Q_keygen is variadic and reads this argument as a size_t; passing the int without
    // the cast would be undefined behaviour.
    case KeyType::kRsa: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsa_bits)); break;
    case KeyType::kRsaPss: {
      // EVP_PKEY_Q_keygen takes a size only for "RSA" in OpenSSL 3.0.
      detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
      if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsa_bits) == 1) {
        EVP_PKEY_generate(ctx.get(), &raw);
      }
      break;
    }
    case KeyType::kEcdsaP256: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case KeyType::kEcdsaP384: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case KeyType::kEcdsaP521: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"); break;
    case KeyType::kEd25519: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  if (!raw) return Fail(OpenSslError("crypto: key generation"));
  return PrivateKey(std::make_shared<const Impl>(Impl{PkeyPtr(raw), type}));
}

KeyType PrivateKey::Type() const { return impl_->type; }
int PrivateKey::Bits() const { return BitsOf(impl_->key.get(), impl_->type); }

PublicKey PrivateKey::Public() const {
  // An EVP_PKEY with its private half serves for verifying too; share it.
  EVP_PKEY_up_ref(impl_->key.get());
  // The new PkeyPtr owns the reference just added, so either key object may be destroyed first.
  // Without that extra reference both would free the same EVP_PKEY. Building a PublicKey::Impl
  // also prepares a template for verifying, as the one held here can only sign.
  return PublicKey(std::make_shared<const PublicKey::Impl>(PublicKey::Impl{PkeyPtr(impl_->key.get()), impl_->type}));
}

Result<std::vector<uint8_t>> PrivateKey::Sign(SignatureScheme scheme, std::span<const uint8_t> message) const {
  auto info = CheckFits(scheme, impl_->type);
  if (!info) return Fail(info.error());
  if (impl_->ecdsa) {
    uint8_t digest[kMaxHashSize];
    const size_t digest_len = HashSize(info->hash);
    Digest(info->hash, message, digest);
    detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_dup(impl_->ecdsa.get()));
    if (!ctx) throw std::bad_alloc();
    size_t n = 0;
    // Asks for the largest size a signature can have. A DER signature varies in length with its
    // two numbers, up to 72 bytes on P-256, so the vector is cut to the real length after signing.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &n, digest, digest_len) != 1) return Fail(OpenSslError("crypto: sign"));
    std::vector<uint8_t> sig(n);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest, digest_len) != 1) return Fail(OpenSslError("crypto: sign"));
    sig.resize(n);
    return sig;
  }
  detail::MdCtxPtr mctx(EVP_MD_CTX_new());
  if (!mctx) throw std::bad_alloc();
  if (auto st = InitContext(mctx.get(), impl_->key.get(), *info, true); !st) return Fail(st.error());
  size_t n = 0;
  // RSA and Ed25519 keys come this way, with the same two steps: size first, then the signature.
  if (EVP_DigestSign(mctx.get(), nullptr, &n, message.data(), message.size()) != 1) {
    return Fail(OpenSslError("crypto: sign"));
  }
  std::vector<uint8_t> sig(n);
  if (EVP_DigestSign(mctx.get(), sig.data(), &n, message.data(), message.size()) != 1) {
    return Fail(OpenSslError("crypto: sign"));
  }
  sig.resize(n);
  return sig;
}

Result<SecretBytes> PrivateKey::Pkcs8Der() const {
  // The intermediate structure holds the private key as well, and the deleter frees it on each
  // return path.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(impl_->key.get()),
                                                                              PKCS8_PRIV_KEY_INFO_free);
  if (!p8) return Fail(OpenSslError("crypto: private key export"));
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (n <= 0) return Fail(OpenSslError("crypto: private key export"));
  // The encoding is not encrypted, so it goes straight into a buffer that wipes itself.
  SecretBytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) != n) return Fail(OpenSslError("crypto: private key export"));
  return out;
}

Result<SecretBytes> PrivateKey::Ed25519Seed() const {
  if (impl_->type != KeyType::kEd25519) return Fail("crypto: not an Ed25519 key");
  SecretBytes out(32);
  size_t n = out.size();
  if (EVP_PKEY_get_raw_private_key(impl_->key.get(), out.data(), &n) != 1) return Fail(OpenSslError("crypto"));
  return out;
}

// ---- ECDSA signature forms

namespace {
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
// Gives the shortest big-endian form, without leading zeros, and an empty vector for zero. A P-256
// number can thus come out shorter than 32 bytes, and a caller that needs a fixed width has to pad
// it.
std::vector<uint8_t> BnBytes(const BIGNUM* b) {
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}
}  // namespace

Result<EcdsaSignatureParts> EcdsaSignatureFromDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  // p must have reached the end, so bytes after the signature are refused.
  if (!sig || p != der.data() + der.size()) return Fail("crypto: bad ECDSA signature");
  // The get0 calls return numbers still owned by sig, so BnBytes copies them out before sig is
  // freed.
  return EcdsaSignatureParts{BnBytes(ECDSA_SIG_get0_r(sig.get())), BnBytes(ECDSA_SIG_get0_s(sig.get()))};
}

Result<std::vector<uint8_t>> EcdsaSignatureToDer(std::span<const uint8_t> r, std::span<const uint8_t> s) {
  // P-521 numbers need 66 bytes (521 bits rounded up), so 72 leaves room for a few leading zeros.
  if (r.size() > 72 || s.size() > 72) return Fail("crypto: bad ECDSA signature");
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  BIGNUM* br = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  // ECDSA_SIG_set0 takes over br and bs only when it succeeds. On failure they are still ours and
  // are freed here, where BN_free ignores a null; after success, freeing them would be a double
  // free.
  if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return Fail("crypto: bad ECDSA signature");
  }
  // Leading zeros in the input vanish and a sign byte is added where needed: 00 12 is written as
  // 02 01 12, and 80 as 02 02 00 80.
  int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return Fail("crypto: bad ECDSA signature");
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* q = out.data();
  i2d_ECDSA_SIG(sig.get(), &q);
  return out;
}

}  // namespace tarvok::lib::crypto
