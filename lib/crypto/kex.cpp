#include "lib/crypto/kex.h"

#include <cstring>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <sodium.h>

#include "lib/crypto/mlkem.h"
#include "lib/crypto/openssl_util.h"

namespace tarvok::lib::crypto {
namespace {

using detail::OpenSslError;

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
//
// On the curve arithmetic directly: one EC_GROUP per curve for the whole
// process (read-only once built), a scalar and a point per share. The EVP
// route built an EVP_PKEY from parameters, looked key management and the
// derivation up by name and checked the peer key through a second context
// on every agreement. The multiplications are the ones OpenSSL's own ECDH
// and key generation make (its constant-time paths for a secret scalar).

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

using detail::BnCtxPtr;
using detail::PointPtr;

const EC_GROUP* Group(const CurveInfo& c) {
  static const EC_GROUP* const p256 = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  static const EC_GROUP* const p384 = EC_GROUP_new_by_curve_name(NID_secp384r1);
  const EC_GROUP* g = c.nid == NID_secp384r1 ? p384 : p256;
  // The default provider always has these curves; nothing works without.
  if (!g) throw std::runtime_error("OpenSSL curve unavailable");
  return g;
}

// A private scalar in [1, n-1] from its big-endian bytes.
Result<detail::BnPtr> EcScalar(const CurveInfo& c, std::span<const uint8_t> bytes) {
  if (bytes.size() != c.scalar) return Fail(fmt::format("ecdh: {} private key must be {} bytes", c.name, c.scalar));
  detail::BnPtr d(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!d) throw std::bad_alloc();
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(Group(c))) >= 0) {
    return Fail("ecdh: private key out of range");
  }
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return d;
}

// The uncompressed point d * G.
Result<std::vector<uint8_t>> EcPublicPoint(const CurveInfo& c, const BIGNUM* d) {
  const EC_GROUP* g = Group(c);
  BnCtxPtr ctx(BN_CTX_new());
  PointPtr p(EC_POINT_new(g));
  if (!ctx || !p) throw std::bad_alloc();
  std::vector<uint8_t> pub(c.point);
  if (EC_POINT_mul(g, p.get(), d, nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(g, p.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), ctx.get()) != c.point) {
    return Fail(OpenSslError("ecdh: public key"));
  }
  return pub;
}

// The x coordinate of d * Q for the peer's point Q.
Result<SecretBytes> EcAgree(const CurveInfo& c, const BIGNUM* d, std::span<const uint8_t> peer) {
  // TLS 1.3 allows only the uncompressed form.
  if (peer.size() != c.point || peer[0] != 0x04) return Fail("ecdh: malformed public key");
  const EC_GROUP* g = Group(c);
  BnCtxPtr ctx(BN_CTX_new());
  PointPtr q(EC_POINT_new(g));
  PointPtr r(EC_POINT_new(g));
  detail::BnPtr x(BN_new());
  if (!ctx || !q || !r || !x) throw std::bad_alloc();
  // oct2point refuses coordinates outside the field and points off the
  // curve; the explicit checks keep that whatever the library version. Both
  // curves have cofactor 1, so any other point on them has the full order.
  if (EC_POINT_oct2point(g, q.get(), peer.data(), peer.size(), ctx.get()) != 1 ||
      EC_POINT_is_on_curve(g, q.get(), ctx.get()) != 1 || EC_POINT_is_at_infinity(g, q.get())) {
    return Fail(OpenSslError("ecdh: invalid public key"));
  }
  SecretBytes out(c.scalar);
  if (EC_POINT_mul(g, r.get(), nullptr, q.get(), d, ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(g, r.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(c.scalar)) {
    return Fail(OpenSslError("key agreement failed"));
  }
  return out;
}

constexpr size_t kHybridClient = MlKem768::kEncapsulationKeySize + 32;
constexpr size_t kHybridServer = MlKem768::kCiphertextSize + 32;

}  // namespace

struct KeyShare::Impl {
  detail::BnPtr ec;              // P-256, P-384: the private scalar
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
      // Uniform in [1, n-1]: draws at or above n (about 2^-32 of them for
      // these curves) are thrown back.
      CurveInfo c = Curve(group);
      SecretBytes priv(c.scalar);
      for (int tries = 0; tries < 16; ++tries) {
        if (auto st = RandomBytes(priv.span()); !st) return Fail(st.error());
        if (EcScalar(c, priv)) return FromPrivateKey(group, priv);
      }
      return Fail("ecdh: key generation");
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
      CurveInfo c = Curve(group);
      auto d = EcScalar(c, private_key);
      if (!d) return Fail(d.error());
      auto pub = EcPublicPoint(c, d->get());
      if (!pub) return Fail(pub.error());
      impl->ec = std::move(*d);
      return KeyShare(group, std::move(*pub), SecretBytes(private_key), std::move(impl));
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
      return EcAgree(Curve(group_), impl_->ec.get(), peer);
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
