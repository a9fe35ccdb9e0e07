#include "lib/crypto/kex.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "lib/crypto/mlkem.h"
#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(X25519, Rfc7748) {
  auto alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = X25519PublicKey(alice);
  auto bob_pub = X25519PublicKey(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(ToHex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto k1 = X25519(alice, *bob_pub);
  auto k2 = X25519(bob, *alice_pub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(ToHex(*k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*k1, *k2);

  // Low-order points give the all-zero secret and are refused.
  EXPECT_FALSE(X25519(alice, std::vector<uint8_t>(32, 0)));
  auto one = std::vector<uint8_t>(32, 0);
  one[0] = 1;
  EXPECT_FALSE(X25519(alice, one));
  EXPECT_FALSE(X25519(alice, std::vector<uint8_t>(31, 9)));
}

// The public key is computed on the Edwards form of the curve: it must be
// the Montgomery ladder's u for every scalar, including those whose bits
// clamping changes (the low three, the top two) and those near the field's
// size.
TEST(X25519, PublicKeyMatchesTheLadder) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<std::vector<uint8_t>> keys = {std::vector<uint8_t>(32, 0), std::vector<uint8_t>(32, 0xff),
                                            std::vector<uint8_t>(32, 0x80), std::vector<uint8_t>(32, 0x07)};
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> k(32);
    randombytes_buf(k.data(), k.size());
    keys.push_back(std::move(k));
  }
  for (const auto& k : keys) {
    std::array<uint8_t, 32> ladder{};
    ASSERT_EQ(crypto_scalarmult_curve25519_base(ladder.data(), k.data()), 0);
    auto pub = X25519PublicKey(k);
    ASSERT_TRUE(pub);
    ASSERT_EQ(ToHex(*pub), ToHex(ladder)) << "private key " << ToHex(k);
  }
}

TEST(KeyShare, EveryGroupAgreesWithTheResponder) {
  for (KexGroup g : {KexGroup::kX25519, KexGroup::kP256, KexGroup::kP384, KexGroup::kX25519MlKem768}) {
    SCOPED_TRACE(static_cast<int>(g));
    auto client = KeyShare::Generate(g);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(client->PublicKey().size(), ClientShareSize(g));
    auto reply = RespondKeyShare(g, client->PublicKey());
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->public_key.size(), ServerShareSize(g));
    auto secret = client->Agree(reply->public_key);
    ASSERT_TRUE(secret) << secret.error().Message();
    EXPECT_EQ(*secret, reply->shared_secret);
    EXPECT_EQ(secret->size(), g == KexGroup::kX25519MlKem768 ? 64u : g == KexGroup::kP384 ? 48u : 32u);

    // The same share rebuilt from its private key.
    auto again = KeyShare::FromPrivateKey(g, client->PrivateKey());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(ToHex(again->PublicKey()), ToHex(client->PublicKey()));

    // Truncated and damaged peer shares.
    EXPECT_FALSE(client->Agree(std::span(reply->public_key).first(reply->public_key.size() - 1)));
    EXPECT_FALSE(RespondKeyShare(g, client->PublicKey().first(client->PublicKey().size() - 1)));
  }
}

TEST(KeyShare, NistPointsAreValidated) {
  // Scalar 1 gives the base point.
  std::vector<uint8_t> one(32, 0);
  one[31] = 1;
  auto share = KeyShare::FromPrivateKey(KexGroup::kP256, one);
  ASSERT_TRUE(share);
  EXPECT_EQ(ToHex(share->PublicKey()),
            "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce3357"
            "6b315ececbb6406837bf51f5");
  EXPECT_FALSE(KeyShare::FromPrivateKey(KexGroup::kP256, std::vector<uint8_t>(32, 0)));
  // The group order n itself is out of range.
  EXPECT_FALSE(KeyShare::FromPrivateKey(
      KexGroup::kP256, Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")));

  auto peer = KeyShare::Generate(KexGroup::kP256);
  ASSERT_TRUE(peer);
  std::vector<uint8_t> point(peer->PublicKey().begin(), peer->PublicKey().end());
  auto off_curve = point;
  off_curve[64] ^= 1;
  EXPECT_FALSE(share->Agree(off_curve));
  auto compressed = point;
  compressed[0] = 0x02;
  EXPECT_FALSE(share->Agree(compressed));
  EXPECT_TRUE(share->Agree(point));
}

TEST(KeyShare, HybridSplitsIntoItsParts) {
  auto client = KeyShare::Generate(KexGroup::kX25519MlKem768);
  ASSERT_TRUE(client);
  auto reply = RespondKeyShare(KexGroup::kX25519MlKem768, client->PublicKey());
  ASSERT_TRUE(reply);
  // The last 32 bytes of both shares and of the secret are plain X25519.
  auto x_secret = X25519(client->X25519PrivateKey(), std::span(reply->public_key).last(32));
  ASSERT_TRUE(x_secret);
  EXPECT_EQ(ToHex(*x_secret), ToHex(reply->shared_secret.span().last(32)));
  auto x_pub = X25519PublicKey(client->X25519PrivateKey());
  ASSERT_TRUE(x_pub);
  EXPECT_EQ(ToHex(*x_pub), ToHex(client->PublicKey().last(32)));
  // A forged ML-KEM ciphertext gives a different secret (implicit
  // rejection), never the responder's.
  auto forged = reply->public_key;
  forged[5] ^= 0x10;
  auto secret = client->Agree(forged);
  ASSERT_TRUE(secret);
  EXPECT_NE(ToHex(secret->span().first(32)), ToHex(reply->shared_secret.span().first(32)));
  EXPECT_EQ(ToHex(secret->span().last(32)), ToHex(reply->shared_secret.span().last(32)));
}

}  // namespace
}  // namespace tarvok::lib::crypto
