// ECDH on P-256 and P-384 against OpenSSL's own derivation, and the peer
// points an agreement must refuse.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "lib/crypto/kex.h"
#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// The name doubles as OpenSSL's group name, so it must be one that OpenSSL knows.
struct Curve {
  KexGroup group;
  const char* name;
  const char* field_prime;  // p, big-endian
};
const Curve kCurves[] = {
    {KexGroup::kP256, "P-256", "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"},
    {KexGroup::kP384, "P-384",
     "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff"},
};

std::vector<uint8_t> EncodedPublic(EVP_PKEY* key) {
  // 133 bytes fit an uncompressed P-521 point (1 + 2 * 66), more than the 65 and 97 needed here;
  // the vector is then cut to the length OpenSSL reports.
  std::vector<uint8_t> out(133);
  size_t n = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &n), 1);
  out.resize(n);
  return out;
}

// OpenSSL's ECDH of its own key with the peer's uncompressed point.
std::string OpenSslAgree(EVP_PKEY* self, const char* curve, std::span<const uint8_t> point) {
  EVP_PKEY* peer = nullptr;
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  // A length of 0 makes OpenSSL measure the string itself. The parameters only point at curve and
  // point, which must stay alive until the import below is done.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_PKEY_fromdata_init(from), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(from, &peer, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, self, nullptr);
  // 48 bytes hold the x coordinate of a P-384 point, the longer of the two secrets. n goes in as
  // the capacity and comes back as the length, 32 or 48.
  uint8_t out[48];
  size_t n = sizeof out;
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, out, &n) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_CTX_free(from);
  EVP_PKEY_free(peer);
  EXPECT_TRUE(ok);
  return ToHex(std::span<const uint8_t>(out, n));
}

TEST(Ecdh, AgreesWithOpenSslBothWays) {
  for (const Curve& c : kCurves) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 8; ++i) {
      EVP_PKEY* theirs = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.name);
      ASSERT_NE(theirs, nullptr);
      auto ours = KeyShare::Generate(c.group);
      ASSERT_TRUE(ours);
      auto secret = ours->Agree(EncodedPublic(theirs));
      ASSERT_TRUE(secret) << secret.error().Message();
      // Each side combines its own private key with the other's public point, so this checks our
      // derivation and our encoded public key together.
      EXPECT_EQ(ToHex(*secret), OpenSslAgree(theirs, c.name, ours->PublicKey()));
      EVP_PKEY_free(theirs);
    }
  }
}

TEST(Ecdh, RefusesPointsThatAreNotOnTheCurve) {
  for (const Curve& c : kCurves) {
    SCOPED_TRACE(c.name);
    auto self = KeyShare::Generate(c.group);
    auto peer = KeyShare::Generate(c.group);
    ASSERT_TRUE(self && peer);
    const std::vector<uint8_t> good(peer->PublicKey().begin(), peer->PublicKey().end());
    // Length of one coordinate: (65 - 1) / 2 = 32 for P-256 and 48 for P-384.
    const size_t half = (good.size() - 1) / 2;
    struct Case {
      const char* what;
      std::vector<uint8_t> point;
    };
    std::vector<Case> cases;
    auto off = good;
    // For a given x only y and p - y lie on the curve, so a flipped low bit leaves it.
    off.back() ^= 1;
    cases.push_back({"y changed", off});
    std::vector<uint8_t> zeros(good.size(), 0);
    // The format byte is valid, so the refusal must come from the point itself.
    zeros[0] = 0x04;
    cases.push_back({"(0, 0)", zeros});
    // x = p: outside the field, however y is chosen.
    auto x_is_p = good;
    auto p = Hex(c.field_prime);
    std::copy(p.begin(), p.end(), x_is_p.begin() + 1);
    cases.push_back({"x = p", x_is_p});
    // y = p: outside the field too (y = 0 reduced, which is not on the curve
    // with this x).
    auto y_is_p = good;
    std::copy(p.begin(), p.end(), y_is_p.begin() + 1 + static_cast<long>(half));
    cases.push_back({"y = p", y_is_p});
    cases.push_back({"point at infinity", {0x00}});
    auto compressed = std::vector<uint8_t>(good.begin(), good.begin() + 1 + static_cast<long>(half));
    // The low bit of y selects 0x02 or 0x03. This names the same valid point as good, so it is the
    // encoding that is refused; the hybrid form below is the same with 0x06 or 0x07.
    compressed[0] = 0x02 | (good.back() & 1);
    cases.push_back({"compressed form", compressed});
    auto hybrid = good;
    hybrid[0] = 0x06 | (good.back() & 1);
    cases.push_back({"hybrid form", hybrid});
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)});
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      EXPECT_FALSE(self->Agree(k.point));
      // The responder takes the peer's point by a separate entry and must refuse it too.
      EXPECT_FALSE(RespondKeyShare(c.group, k.point));
    }
    // The untouched point still works with the same key share, so the refusals above were due to
    // the points and did not spoil the share.
    EXPECT_TRUE(self->Agree(good));
  }
}

}  // namespace
}  // namespace tarvok::lib::crypto
