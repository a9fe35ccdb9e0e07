// X25519 against RFC 7748's scalar-multiplication vectors, every low-order
// point, and OpenSSL's implementation on random keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/crypto/kex.h"
#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(X25519, Rfc7748ScalarMultiplication) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  // The second u has its top bit set, which must be ignored.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u);
    auto got = X25519(Hex(c.scalar), Hex(c.u));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ToHex(*got), c.out);
  }
}

TEST(X25519, EveryLowOrderPointIsRefused) {
  // The points of order 1, 2, 4 and 8, their non-canonical encodings (u + p),
  // each also with the ignored top bit set: all give the all-zero secret.
  const char* const points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  auto key = X25519GenerateKey();
  ASSERT_TRUE(key);
  auto share = KeyShare::Generate(KexGroup::kX25519);
  ASSERT_TRUE(share);
  for (const char* hex : points) {
    for (bool top_bit : {false, true}) {
      auto point = Hex(hex);
      if (top_bit) point[31] |= 0x80;
      SCOPED_TRACE(ToHex(point));
      EXPECT_FALSE(X25519(key->private_key, point));
      EXPECT_FALSE(share->Agree(point));
      EXPECT_FALSE(RespondKeyShare(KexGroup::kX25519, point));
    }
  }
}

// OpenSSL's X25519 on the same bytes, or nothing where it refuses.
std::optional<std::string> OpenSslX25519(std::span<const uint8_t> priv, std::span<const uint8_t> peer) {
  EVP_PKEY* self = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, self, nullptr);
  uint8_t out[32];
  size_t n = sizeof out;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, other) == 1 &&
            EVP_PKEY_derive(ctx, out, &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(other);
  EVP_PKEY_free(self);
  if (!ok) return std::nullopt;
  return ToHex(std::span<const uint8_t>(out, 32));
}

TEST(X25519, MatchesOpenSsl) {
  for (int i = 0; i < 32; ++i) {
    auto a = X25519GenerateKey();
    auto b = X25519GenerateKey();
    ASSERT_TRUE(a && b);
    // Arbitrary peer bytes too, not only honest public keys.
    std::vector<uint8_t> junk(32);
    ASSERT_TRUE(RandomBytes(junk));
    for (std::span<const uint8_t> peer : {std::span<const uint8_t>(b->public_key), std::span<const uint8_t>(junk)}) {
      auto ours = X25519(a->private_key, peer);
      auto theirs = OpenSslX25519(a->private_key, peer);
      ASSERT_EQ(ours.has_value(), theirs.has_value());
      if (ours) {
        EXPECT_EQ(ToHex(*ours), *theirs);
      }
    }
    // The public key matches too.
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a->private_key.data(), 32);
    uint8_t pub[32];
    size_t n = sizeof pub;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(k, pub, &n), 1);
    EVP_PKEY_free(k);
    EXPECT_EQ(ToHex(a->public_key), ToHex(std::span<const uint8_t>(pub, 32)));
  }
}

}  // namespace
}  // namespace tarvok::lib::crypto
