#include "lib/crypto/kex.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <sodium.h>

#include "lib/crypto/mlkem.h"
#include "lib/crypto/openssl_util.h"

namespace tarvok::lib::crypto {
namespace {

using detail::OpenSslError;
using detail::PkeyCtxPtr;
using detail::PkeyPtr;

Result<SecretBytes> Derive(EVP_PKEY* self, EVP_PKEY* peer, size_t size, bool validate_peer) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, self, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, validate_peer ? 1 : 0) != 1) {
    return Fail(OpenSslError("key agreement: bad peer key"));
  }
  SecretBytes out(size);
  size_t n = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != size) {
    return Fail(OpenSslError("key agreement failed"));
  }
  return out;
}

// ---- X25519
//
// libsodium's X25519 is constant-time and takes raw bytes; OpenSSL 3 would
// build two EVP_PKEYs through its provider (a keymgmt look-up, parameter
// parsing, a derivation context) for every agreement, which cost more than
// the arithmetic.

void SodiumReady() {
  // sodium_init only picks the fastest implementations; it is safe to call
  // from many threads, and once is enough.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

Result<SecretBytes> X25519Derive(std::span<const uint8_t> priv, std::span<const uint8_t> peer) {
  if (priv.size() != 32) return Fail("x25519: private key must be 32 bytes");
  if (peer.size() != 32) return Fail("x25519: public key must be 32 bytes");
  SodiumReady();
  SecretBytes secret(32);
  // Fails exactly when the secret is all zeros: a low-order peer point.
  if (crypto_scalarmult_curve25519(secret.data(), priv.data(), peer.data()) != 0) {
    return Fail("x25519: low-order peer public key");
  }
  return secret;
}

// ---- NIST curves

struct CurveInfo {
  const char* name;
  int nid;
  size_t scalar;
  size_t point;  // uncompressed
};

CurveInfo Curve(KexGroup g) {
  if (g == KexGroup::kP384) return {"P-384", NID_secp384r1, 48, 97};
  return {"P-256", NID_X9_62_prime256v1, 32, 65};
}

Result<PkeyPtr> EcPublic(const CurveInfo& c, std::span<const uint8_t> point) {
  // TLS 1.3 allows only the uncompressed form.
  if (point.size() != c.point || point[0] != 0x04) return Fail("ecdh: malformed public key");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(c.name), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return Fail(OpenSslError("ecdh: invalid public key"));
  }
  PkeyPtr key(raw);
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return Fail(OpenSslError("ecdh: invalid public key"));
  return key;
}

Result<std::vector<uint8_t>> EcPoint(EVP_PKEY* key, const CurveInfo& c) {
  std::vector<uint8_t> pub(c.point);
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(), pub.size(), &n) != 1 ||
      n != c.point) {
    return Fail(OpenSslError("ecdh: public key export"));
  }
  return pub;
}

// Private key from a scalar; the public point is computed here because
// OpenSSL's import does not derive it.
Result<PkeyPtr> EcPrivate(const CurveInfo& c, std::span<const uint8_t> scalar, std::vector<uint8_t>& pub_out) {
  if (scalar.size() != c.scalar) return Fail(fmt::format("ecdh: {} private key must be {} bytes", c.name, c.scalar));
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(c.nid), EC_GROUP_free);
  detail::BnPtr d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!group || !d) return Fail(OpenSslError("ecdh"));
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return Fail("ecdh: private key out of range");
  }
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), EC_POINT_free);
  pub_out.assign(c.point, 0);
  if (!p || EC_POINT_mul(group.get(), p.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, pub_out.data(), pub_out.size(),
                         nullptr) != c.point) {
    return Fail(OpenSslError("ecdh: public key"));
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, c.name, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_out.data(), pub_out.size()) != 1) {
    return Fail(OpenSslError("ecdh"));
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Fail(OpenSslError("ecdh: private key import"));
  }
  return PkeyPtr(raw);
}

Result<SecretBytes> EcScalar(EVP_PKEY* key, const CurveInfo& c) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return Fail(OpenSslError("ecdh: export"));
  detail::BnPtr d(raw);
  SecretBytes out(c.scalar);
  if (BN_bn2binpad(d.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(c.scalar)) {
    return Fail("ecdh: export");
  }
  return out;
}

constexpr size_t kHybridClient = MlKem768::kEncapsulationKeySize + 32;
constexpr size_t kHybridServer = MlKem768::kCiphertextSize + 32;

}  // namespace

struct KeyShare::Impl {
  PkeyPtr ec;                    // P-256, P-384
  SecretBytes mlkem_dk;          // X25519MLKEM768: the expanded decapsulation key
};

Result<X25519KeyPair> X25519GenerateKey() {
  X25519KeyPair kp{SecretBytes(32), {}};
  if (auto st = RandomBytes(kp.private_key.span()); !st) return Fail(st.error());
  auto pub = X25519PublicKey(kp.private_key);
  if (!pub) return Fail(pub.error());
  kp.public_key = *pub;
  return kp;
}

Result<std::array<uint8_t, 32>> X25519PublicKey(std::span<const uint8_t> private_key) {
  if (private_key.size() != 32) return Fail("x25519: private key must be 32 bytes");
  SodiumReady();
  std::array<uint8_t, 32> pub{};
  // Clamping makes the scalar non-zero modulo the group order, so this
  // cannot fail on any 32 bytes.
  if (crypto_scalarmult_curve25519_base(pub.data(), private_key.data()) != 0) {
    return Fail("x25519: bad private key");
  }
  return pub;
}

Result<SecretBytes> X25519(std::span<const uint8_t> private_key, std::span<const uint8_t> peer_public) {
  return X25519Derive(private_key, peer_public);
}

size_t ClientShareSize(KexGroup group) {
  switch (group) {
    case KexGroup::kX25519: return 32;
    case KexGroup::kP256: return 65;
    case KexGroup::kP384: return 97;
    case KexGroup::kX25519MlKem768: return kHybridClient;
  }
  return 0;
}

size_t ServerShareSize(KexGroup group) {
  return group == KexGroup::kX25519MlKem768 ? kHybridServer : ClientShareSize(group);
}

KeyShare::KeyShare(KexGroup group, std::vector<uint8_t> pub, SecretBytes priv, std::unique_ptr<Impl> impl)
    : group_(group), public_(std::move(pub)), private_(std::move(priv)), impl_(std::move(impl)) {}
KeyShare::KeyShare(KeyShare&&) noexcept = default;
KeyShare& KeyShare::operator=(KeyShare&&) noexcept = default;
KeyShare::~KeyShare() = default;

Result<KeyShare> KeyShare::Generate(KexGroup group) {
  size_t n = 0;
  switch (group) {
    case KexGroup::kX25519: n = 32; break;
    case KexGroup::kX25519MlKem768: n = MlKem768::kSeedSize + 32; break;
    case KexGroup::kP256:
    case KexGroup::kP384: {
      CurveInfo c = Curve(group);
      PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.name));
      if (!key) return Fail(OpenSslError("ecdh: key generation"));
      auto pub = EcPoint(key.get(), c);
      if (!pub) return Fail(pub.error());
      auto priv = EcScalar(key.get(), c);
      if (!priv) return Fail(priv.error());
      auto impl = std::make_unique<Impl>();
      impl->ec = std::move(key);
      return KeyShare(group, std::move(*pub), std::move(*priv), std::move(impl));
    }
    default: return Fail("key share: unsupported group");
  }
  SecretBytes priv(n);
  if (auto st = RandomBytes(priv.span()); !st) return Fail(st.error());
  return FromPrivateKey(group, priv);
}

Result<KeyShare> KeyShare::FromPrivateKey(KexGroup group, std::span<const uint8_t> private_key) {
  auto impl = std::make_unique<Impl>();
  switch (group) {
    case KexGroup::kX25519: {
      auto pub = X25519PublicKey(private_key);
      if (!pub) return Fail(pub.error());
      return KeyShare(group, std::vector<uint8_t>(pub->begin(), pub->end()), SecretBytes(private_key),
                      std::move(impl));
    }
    case KexGroup::kP256:
    case KexGroup::kP384: {
      std::vector<uint8_t> pub;
      auto key = EcPrivate(Curve(group), private_key, pub);
      if (!key) return Fail(key.error());
      impl->ec = std::move(*key);
      return KeyShare(group, std::move(pub), SecretBytes(private_key), std::move(impl));
    }
    case KexGroup::kX25519MlKem768: {
      if (private_key.size() != MlKem768::kSeedSize + 32) {
        return Fail("X25519MLKEM768: private key must be 96 bytes");
      }
      std::vector<uint8_t> pub(kHybridClient);
      impl->mlkem_dk = SecretBytes(MlKem768::kDecapsulationKeySize);
      MlKem768::KeyGenInternal(private_key.first<32>(), private_key.subspan<32, 32>(),
                               std::span<uint8_t, MlKem768::kEncapsulationKeySize>(pub.data(),
                                                                                   MlKem768::kEncapsulationKeySize),
                               std::span<uint8_t, MlKem768::kDecapsulationKeySize>(impl->mlkem_dk.data(),
                                                                                   MlKem768::kDecapsulationKeySize));
      auto x = X25519PublicKey(private_key.subspan(MlKem768::kSeedSize));
      if (!x) return Fail(x.error());
      std::copy(x->begin(), x->end(), pub.begin() + MlKem768::kEncapsulationKeySize);
      return KeyShare(group, std::move(pub), SecretBytes(private_key), std::move(impl));
    }
  }
  return Fail("key share: unsupported group");
}

std::span<const uint8_t> KeyShare::X25519PrivateKey() const {
  if (group_ == KexGroup::kX25519) return private_.span();
  if (group_ == KexGroup::kX25519MlKem768) return private_.span().subspan(MlKem768::kSeedSize);
  return {};
}

Result<SecretBytes> KeyShare::Agree(std::span<const uint8_t> peer) const {
  switch (group_) {
    case KexGroup::kX25519: return X25519Derive(private_, peer);
    case KexGroup::kP256:
    case KexGroup::kP384: {
      CurveInfo c = Curve(group_);
      auto other = EcPublic(c, peer);
      if (!other) return Fail(other.error());
      return Derive(impl_->ec.get(), other->get(), c.scalar, true);
    }
    case KexGroup::kX25519MlKem768: {
      if (peer.size() != kHybridServer) return Fail("X25519MLKEM768: malformed server share");
      SecretBytes secret(64);
      MlKem768::DecapsInternal(
          std::span<const uint8_t, MlKem768::kDecapsulationKeySize>(impl_->mlkem_dk.data(),
                                                                    MlKem768::kDecapsulationKeySize),
          peer.first<MlKem768::kCiphertextSize>(), std::span<uint8_t, 32>(secret.data(), 32));
      auto x = X25519Derive(X25519PrivateKey(), peer.subspan(MlKem768::kCiphertextSize));
      if (!x) return Fail(x.error());
      std::copy(x->begin(), x->end(), secret.begin() + 32);
      return secret;
    }
  }
  return Fail("key share: unsupported group");
}

Result<KeyShareReply> RespondKeyShare(KexGroup group, std::span<const uint8_t> client_share) {
  if (group == KexGroup::kX25519MlKem768) {
    if (client_share.size() != kHybridClient) return Fail("X25519MLKEM768: malformed client share");
    KeyShareReply reply{std::vector<uint8_t>(kHybridServer), SecretBytes(64)};
    auto encaps = MlKem768::Encaps(client_share.first<MlKem768::kEncapsulationKeySize>(),
                                   std::span<uint8_t, MlKem768::kCiphertextSize>(reply.public_key.data(),
                                                                                 MlKem768::kCiphertextSize),
                                   std::span<uint8_t, 32>(reply.shared_secret.data(), 32));
    if (!encaps) return Fail(encaps.error());
    auto x = X25519GenerateKey();
    if (!x) return Fail(x.error());
    auto secret = X25519Derive(x->private_key, client_share.subspan(MlKem768::kEncapsulationKeySize));
    if (!secret) return Fail(secret.error());
    std::copy(x->public_key.begin(), x->public_key.end(), reply.public_key.begin() + MlKem768::kCiphertextSize);
    std::copy(secret->begin(), secret->end(), reply.shared_secret.begin() + 32);
    return reply;
  }
  auto share = KeyShare::Generate(group);
  if (!share) return Fail(share.error());
  auto secret = share->Agree(client_share);
  if (!secret) return Fail(secret.error());
  return KeyShareReply{std::vector<uint8_t>(share->PublicKey().begin(), share->PublicKey().end()),
                       std::move(*secret)};
}

}  // namespace tarvok::lib::crypto
