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

// Every handshake makes a key share, so the fixed-base product matters:
// libsodium's Montgomery ladder takes about twice as long as its
// table-driven product on the birationally equivalent Edwards curve. The
// Edwards point's y maps to the X25519 u-coordinate as u = (1 + y) / (1 - y),
// computed below in GF(2^255 - 19). The scalar only ever meets libsodium's
// constant-time product; the map works on y, which encodes the public key.

// A field element in five 51-bit limbs.
struct Fe {
  uint64_t v[5];
};

constexpr uint64_t kLimbMask = (uint64_t{1} << 51) - 1;

// Limbs below 2^54 in, below 2^52 out.
Fe FeMul(const Fe& a, const Fe& b) {
  __extension__ typedef unsigned __int128 u128;
  const uint64_t b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
  u128 t0 = u128(a.v[0]) * b.v[0] + u128(a.v[1]) * b4 + u128(a.v[2]) * b3 + u128(a.v[3]) * b2 + u128(a.v[4]) * b1;
  u128 t1 = u128(a.v[0]) * b.v[1] + u128(a.v[1]) * b.v[0] + u128(a.v[2]) * b4 + u128(a.v[3]) * b3 + u128(a.v[4]) * b2;
  u128 t2 = u128(a.v[0]) * b.v[2] + u128(a.v[1]) * b.v[1] + u128(a.v[2]) * b.v[0] + u128(a.v[3]) * b4 + u128(a.v[4]) * b3;
  u128 t3 = u128(a.v[0]) * b.v[3] + u128(a.v[1]) * b.v[2] + u128(a.v[2]) * b.v[1] + u128(a.v[3]) * b.v[0] + u128(a.v[4]) * b4;
  u128 t4 = u128(a.v[0]) * b.v[4] + u128(a.v[1]) * b.v[3] + u128(a.v[2]) * b.v[2] + u128(a.v[3]) * b.v[1] + u128(a.v[4]) * b.v[0];
  t1 += t0 >> 51;
  t2 += t1 >> 51;
  t3 += t2 >> 51;
  t4 += t3 >> 51;
  const u128 r0 = (t0 & kLimbMask) + (t4 >> 51) * 19;
  const uint64_t r1 = (uint64_t(t1) & kLimbMask) + uint64_t(r0 >> 51);
  return Fe{{uint64_t(r0) & kLimbMask, r1, uint64_t(t2) & kLimbMask, uint64_t(t3) & kLimbMask, uint64_t(t4) & kLimbMask}};
}

Fe FeSquareTimes(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = FeMul(a, a);
  return a;
}

// z^(p - 2), the inverse of a non-zero z.
Fe FeInvert(const Fe& z) {
  const Fe z2 = FeMul(z, z);
  const Fe z9 = FeMul(FeSquareTimes(z2, 2), z);
  const Fe z11 = FeMul(z9, z2);
  const Fe e5 = FeMul(FeMul(z11, z11), z9);  // z^(2^5 - 1)
  const Fe e10 = FeMul(FeSquareTimes(e5, 5), e5);
  const Fe e20 = FeMul(FeSquareTimes(e10, 10), e10);
  const Fe e40 = FeMul(FeSquareTimes(e20, 20), e20);
  const Fe e50 = FeMul(FeSquareTimes(e40, 10), e10);
  const Fe e100 = FeMul(FeSquareTimes(e50, 50), e50);
  const Fe e200 = FeMul(FeSquareTimes(e100, 100), e100);
  const Fe e250 = FeMul(FeSquareTimes(e200, 50), e50);
  return FeMul(FeSquareTimes(e250, 5), z11);  // z^(2^255 - 21)
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The low 255 bits, little-endian.
Fe FeFromBytes(const uint8_t* s) {
  return Fe{{Load64(s) & kLimbMask, (Load64(s + 6) >> 3) & kLimbMask, (Load64(s + 12) >> 6) & kLimbMask,
             (Load64(s + 19) >> 1) & kLimbMask, (Load64(s + 24) >> 12) & kLimbMask}};
}

// The canonical encoding: fully reduced below p.
void FeToBytes(Fe h, uint8_t* out) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 4; ++i) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= kLimbMask;
    }
    h.v[0] += (h.v[4] >> 51) * 19;
    h.v[4] &= kLimbMask;
  }
  // Now h < 2^255 + 19 * 2: subtract p once when h >= p.
  uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kLimbMask;
  }
  h.v[4] &= kLimbMask;
  const uint64_t w[4] = {h.v[0] | h.v[1] << 51, h.v[1] >> 13 | h.v[2] << 38, h.v[2] >> 26 | h.v[3] << 25,
                         h.v[3] >> 39 | h.v[4] << 12};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  }
}

// False leaves the work to the ladder: the identity point, which a clamped
// scalar reaches with probability 2^-250.
bool FixedBaseOnEdwards(std::span<const uint8_t> private_key, std::array<uint8_t, 32>& pub) {
  std::array<uint8_t, 32> scalar{};
  std::memcpy(scalar.data(), private_key.data(), 32);
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  std::array<uint8_t, 32> edwards{};
  const bool on_curve = crypto_scalarmult_ed25519_base_noclamp(edwards.data(), scalar.data()) == 0;
  sodium_memzero(scalar.data(), scalar.size());
  if (!on_curve) return false;
  const Fe y = FeFromBytes(edwards.data());  // the top bit, x's sign, is dropped
  Fe num = y;
  num.v[0] += 1;
  // 2p + 1 - y, limb by limb, so that no limb goes below zero.
  Fe den{{2 * (kLimbMask - 18) + 1 - y.v[0], 2 * kLimbMask - y.v[1], 2 * kLimbMask - y.v[2], 2 * kLimbMask - y.v[3],
          2 * kLimbMask - y.v[4]}};
  FeToBytes(FeMul(num, FeInvert(den)), pub.data());
  return true;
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
  if (FixedBaseOnEdwards(private_key, pub)) return pub;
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
