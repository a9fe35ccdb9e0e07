#include "lib/crypto/sign.h"

#include <cstring>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "lib/crypto/hash.h"
#include "lib/crypto/openssl_util.h"

namespace tarvok::lib::crypto {

struct PublicKey::Impl {
  detail::PkeyPtr key;
  KeyType type;
};
struct PrivateKey::Impl {
  detail::PkeyPtr key;
  KeyType type;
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
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &n) != 1) break;
      std::string_view g(name, n);
      if (g == "prime256v1" || g == "P-256" || g == "secp256r1") return KeyType::kEcdsaP256;
      if (g == "secp384r1" || g == "P-384") return KeyType::kEcdsaP384;
      if (g == "secp521r1" || g == "P-521") return KeyType::kEcdsaP521;
      return Fail(fmt::format("crypto: unsupported curve {}", g));
    }
    default: break;
  }
  return Fail("crypto: unsupported key type");
}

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
    case S::kRsaPssRsaeSha256:
    case S::kRsaPssPssSha256: return SchemeInfo{H::kSha256, SchemeInfo::kPss};
    case S::kRsaPssRsaeSha384:
    case S::kRsaPssPssSha384: return SchemeInfo{H::kSha384, SchemeInfo::kPss};
    case S::kRsaPssRsaeSha512:
    case S::kRsaPssPssSha512: return SchemeInfo{H::kSha512, SchemeInfo::kPss};
    case S::kEd25519: return SchemeInfo{H::kSha256, SchemeInfo::kEd25519};
  }
  return Fail(fmt::format("crypto: unknown signature scheme {:#06x}", static_cast<unsigned>(s)));
}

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
  if (info.kind != SchemeInfo::kEd25519) md = EVP_MD_get0_name(detail::Md(static_cast<int>(info.hash)));
  int ok = sign ? EVP_DigestSignInit_ex(mctx, &pctx, md, nullptr, nullptr, key, nullptr)
                : EVP_DigestVerifyInit_ex(mctx, &pctx, md, nullptr, nullptr, key, nullptr);
  if (ok != 1) return Fail(OpenSslError("crypto: signature init"));
  if (info.kind == SchemeInfo::kPss) {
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

int BitsOf(EVP_PKEY* key, KeyType type) { return type == KeyType::kEd25519 ? 256 : EVP_PKEY_get_bits(key); }

}  // namespace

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
  const unsigned char* p = der.data();
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (raw && p != der.data() + der.size()) {
    EVP_PKEY_free(raw);
    return Fail("crypto: trailing bytes after public key");
  }
  PkeyPtr key(raw);
  if (!key) return Fail(OpenSslError("crypto: bad SubjectPublicKeyInfo"));
  auto type = TypeOf(key.get());
  if (!type) return Fail(type.error());
  return PublicKey(std::make_shared<const Impl>(Impl{std::move(key), *type}));
}

Result<PublicKey> PublicKey::FromCertificate(std::span<const uint8_t> der,
                                             std::span<const uint8_t> spki) {
  const unsigned char* p = der.data();
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  std::unique_ptr<X509, decltype(&X509_free)> cert(raw, X509_free);
  if (cert && p == der.data() + der.size()) {
    // Only a key the certificate's own SubjectPublicKeyInfo encodes to.
    unsigned char* enc = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &enc);
    bool same = n > 0 && static_cast<size_t>(n) == spki.size() && std::memcmp(enc, spki.data(), spki.size()) == 0;
    OPENSSL_free(enc);
    PkeyPtr key(same ? X509_get_pubkey(cert.get()) : nullptr);
    if (key) {
      if (auto type = TypeOf(key.get())) {
        return PublicKey(std::make_shared<const Impl>(Impl{std::move(key), *type}));
      }
    }
  }
  ERR_clear_error();
  return FromSpki(spki);
}

Result<PublicKey> PublicKey::FromPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(OpenSslError("crypto: PEM"));
  PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) return Fail(OpenSslError("crypto: bad public key PEM"));
  auto type = TypeOf(key.get());
  if (!type) return Fail(type.error());
  return PublicKey(std::make_shared<const Impl>(Impl{std::move(key), *type}));
}

Result<PublicKey> PublicKey::FromEd25519(std::span<const uint8_t> raw32) {
  if (raw32.size() != 32) return Fail("crypto: Ed25519 public key must be 32 bytes");
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw32.data(), 32));
  if (!key) return Fail(OpenSslError("crypto: bad Ed25519 public key"));
  return PublicKey(std::make_shared<const Impl>(Impl{std::move(key), KeyType::kEd25519}));
}

Result<PublicKey> PublicKey::FromEcPoint(KeyType curve, std::span<const uint8_t> point) {
  const char* name = curve == KeyType::kEcdsaP256   ? "P-256"
                     : curve == KeyType::kEcdsaP384 ? "P-384"
                     : curve == KeyType::kEcdsaP521 ? "P-521"
                                                    : nullptr;
  if (!name) return Fail("crypto: not an elliptic curve key type");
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

KeyType PublicKey::Type() const { return impl_->type; }
int PublicKey::Bits() const { return BitsOf(impl_->key.get(), impl_->type); }

Status PublicKey::Verify(SignatureScheme scheme, std::span<const uint8_t> message,
                         std::span<const uint8_t> signature) const {
  auto info = CheckFits(scheme, impl_->type);
  if (!info) return Fail(info.error());
  detail::MdCtxPtr mctx(EVP_MD_CTX_new());
  if (!mctx) throw std::bad_alloc();
  if (auto st = InitContext(mctx.get(), impl_->key.get(), *info, false); !st) return st;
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
  if (impl_->type != KeyType::kRsa) return Fail("crypto: not an RSA encryption key");
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return Fail(OpenSslError("crypto: RSA encrypt"));
  }
  size_t n = 0;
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

Result<PrivateKey> PrivateKey::FromEd25519Seed(std::span<const uint8_t> seed32) {
  if (seed32.size() != 32) return Fail("crypto: Ed25519 seed must be 32 bytes");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), 32));
  if (!key) return Fail(OpenSslError("crypto: bad Ed25519 seed"));
  return PrivateKey(std::make_shared<const Impl>(Impl{std::move(key), KeyType::kEd25519}));
}

Result<PrivateKey> PrivateKey::Generate(KeyType type, int rsa_bits) {
  EVP_PKEY* raw = nullptr;
  switch (type) {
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
  return PublicKey(std::make_shared<const PublicKey::Impl>(PublicKey::Impl{PkeyPtr(impl_->key.get()), impl_->type}));
}

Result<std::vector<uint8_t>> PrivateKey::Sign(SignatureScheme scheme, std::span<const uint8_t> message) const {
  auto info = CheckFits(scheme, impl_->type);
  if (!info) return Fail(info.error());
  detail::MdCtxPtr mctx(EVP_MD_CTX_new());
  if (!mctx) throw std::bad_alloc();
  if (auto st = InitContext(mctx.get(), impl_->key.get(), *info, true); !st) return Fail(st.error());
  size_t n = 0;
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
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(impl_->key.get()),
                                                                              PKCS8_PRIV_KEY_INFO_free);
  if (!p8) return Fail(OpenSslError("crypto: private key export"));
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (n <= 0) return Fail(OpenSslError("crypto: private key export"));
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

}  // namespace tarvok::lib::crypto
