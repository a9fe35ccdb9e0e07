#include "lib/crypto/sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;
using S = SignatureScheme;

TEST(Ed25519, Rfc8032TestOne) {
  auto key = PrivateKey::FromEd25519Seed(Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key);
  auto raw = key->Public().Ed25519Raw();
  ASSERT_TRUE(raw);
  EXPECT_EQ(ToHex(*raw), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = key->Sign(S::kEd25519, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(ToHex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
            "be24655141438e7a100b");
  auto pub = PublicKey::FromEd25519(*raw);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->Verify(S::kEd25519, {}, *sig));
  (*sig)[0] ^= 1;
  EXPECT_FALSE(pub->Verify(S::kEd25519, {}, *sig));
}

struct KeyCase {
  KeyType type;
  std::vector<S> schemes;
};

TEST(Signature, EveryFittingSchemeSignsAndVerifies) {
  const KeyCase cases[] = {
      {KeyType::kRsa,
       {S::kRsaPkcs1Sha256, S::kRsaPkcs1Sha384, S::kRsaPkcs1Sha512, S::kRsaPkcs1Sha1, S::kRsaPssRsaeSha256,
        S::kRsaPssRsaeSha384, S::kRsaPssRsaeSha512}},
      {KeyType::kRsaPss, {S::kRsaPssPssSha256, S::kRsaPssPssSha384}},
      {KeyType::kEcdsaP256, {S::kEcdsaSecp256r1Sha256, S::kEcdsaSha1}},
      {KeyType::kEcdsaP384, {S::kEcdsaSecp384r1Sha384}},
      {KeyType::kEcdsaP521, {S::kEcdsaSecp521r1Sha512}},
      {KeyType::kEd25519, {S::kEd25519}},
  };
  const auto msg = Bytes("TLS 1.3, server CertificateVerify");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    auto key = PrivateKey::Generate(c.type);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(key->Type(), c.type);
    // The public key travels as SPKI DER, as in a certificate.
    auto spki = key->Public().SpkiDer();
    ASSERT_TRUE(spki);
    auto pub = PublicKey::FromSpki(*spki);
    ASSERT_TRUE(pub) << pub.error().Message();
    EXPECT_EQ(pub->Type(), c.type);
    for (S scheme : c.schemes) {
      SCOPED_TRACE(static_cast<int>(scheme));
      auto sig = key->Sign(scheme, msg);
      ASSERT_TRUE(sig) << sig.error().Message();
      EXPECT_TRUE(pub->Verify(scheme, msg, *sig));
      auto other = msg;
      other.back() ^= 1;
      auto bad = pub->Verify(scheme, other, *sig);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().Message(), "crypto: verification failed");
    }
    // A scheme of another key kind is refused before any check.
    S wrong = c.type == KeyType::kEd25519 ? S::kEcdsaSecp256r1Sha256 : S::kEd25519;
    EXPECT_FALSE(key->Sign(wrong, msg));
    EXPECT_FALSE(pub->Verify(wrong, msg, std::vector<uint8_t>(64)));
  }
}

TEST(Signature, CurveAndPaddingAreBoundToTheScheme) {
  auto p256 = PrivateKey::Generate(KeyType::kEcdsaP256);
  ASSERT_TRUE(p256);
  EXPECT_FALSE(p256->Sign(S::kEcdsaSecp384r1Sha384, Bytes("x")));
  auto rsa = PrivateKey::Generate(KeyType::kRsa);
  ASSERT_TRUE(rsa);
  auto pss = rsa->Sign(S::kRsaPssRsaeSha256, Bytes("x"));
  ASSERT_TRUE(pss);
  // A PSS signature does not pass as PKCS#1 v1.5 of the same hash.
  EXPECT_FALSE(rsa->Public().Verify(S::kRsaPkcs1Sha256, Bytes("x"), *pss));
  EXPECT_FALSE(rsa->Sign(S::kRsaPssPssSha256, Bytes("x")));
}

TEST(KeyEncoding, DerAndPemForms) {
  auto key = PrivateKey::Generate(KeyType::kEcdsaP256);
  ASSERT_TRUE(key);
  auto der = key->Pkcs8Der();
  ASSERT_TRUE(der);
  auto back = PrivateKey::FromDer(*der);
  ASSERT_TRUE(back);
  auto sig = back->Sign(S::kEcdsaSecp256r1Sha256, Bytes("m"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(key->Public().Verify(S::kEcdsaSecp256r1Sha256, Bytes("m"), *sig));

  // A SEC1 "EC PRIVATE KEY" PEM of `openssl ecparam -genkey -name prime256v1`.
  const char* sec1 =
      "-----BEGIN EC PRIVATE KEY-----\n"
      "MHcCAQEEIAYVm99ezVZfaGNXflDxrxQqqEdctUNlh/OGO6BtHARToAoGCCqGSM49\n"
      "AwEHoUQDQgAEs+lPJJmYpQOb5Rqhced1yV6X3XpDqVkCT1rul6kg+ZJrlnUAKnZY\n"
      "0gxgQ4lCzzPV53s/IbAG4w70nFKnXKGOag==\n"
      "-----END EC PRIVATE KEY-----\n";
  auto pem = PrivateKey::FromPem(sec1);
  ASSERT_TRUE(pem) << pem.error().Message();
  EXPECT_EQ(pem->Type(), KeyType::kEcdsaP256);

  // Broken and encrypted inputs fail without asking for a passphrase, and
  // the error carries none of the input.
  auto broken = PrivateKey::FromPem("-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().find("QUJD"), std::string::npos);
  // An Ed25519 key under a passphrase.
  const char* encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
      "MIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAgiqzNQAW/J8QICCAAw\n"
      "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEAQIEEBMWBl0hynfbvhAY36JCJfQEQNlT\n"
      "/DEWW+V3R+qg0qwTTzcGfRefqqdDzyyiGaLaEnZb05id34UcbzyvuWCHUQ3E9yeY\n"
      "4z04pqoPMVeljVTqokw=\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  EXPECT_FALSE(PrivateKey::FromPem(encrypted));
  EXPECT_FALSE(PublicKey::FromSpki(Bytes("not a key")));
  auto spki = key->Public().SpkiDer();
  ASSERT_TRUE(spki);
  spki->push_back(0);
  EXPECT_FALSE(PublicKey::FromSpki(*spki));
}

// The key OpenSSL's own decoder makes of the same bytes.
std::vector<uint8_t> ThroughOpenSSL(const std::vector<uint8_t>& spki) {
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (!key) return {};
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

TEST(KeyEncoding, SubjectPublicKeyInfoOfEveryKind) {
  struct Case {
    KeyType type;
    S scheme;
  };
  for (const Case& c : {Case{KeyType::kEcdsaP256, S::kEcdsaSecp256r1Sha256},
                        Case{KeyType::kEcdsaP384, S::kEcdsaSecp384r1Sha384},
                        Case{KeyType::kEcdsaP521, S::kEcdsaSecp521r1Sha512},
                        Case{KeyType::kEd25519, S::kEd25519}, Case{KeyType::kRsa, S::kRsaPssRsaeSha256},
                        Case{KeyType::kRsaPss, S::kRsaPssPssSha256}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    auto key = PrivateKey::Generate(c.type);
    ASSERT_TRUE(key) << key.error().Message();
    auto spki = *key->Public().SpkiDer();
    auto sig = *key->Sign(c.scheme, Bytes("m"));
    auto got = PublicKey::FromSpki(spki);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Type(), c.type);
    EXPECT_EQ(got->Bits(), key->Public().Bits());
    EXPECT_TRUE(got->Verify(c.scheme, Bytes("m"), sig));
    EXPECT_EQ(*got->SpkiDer(), spki);
    EXPECT_EQ(ThroughOpenSSL(*got->SpkiDer()), spki);

    // Damaged forms are refused, whichever reader takes them.
    struct Bad {
      const char* what;
      std::vector<uint8_t> der;
    };
    auto truncated = spki;
    truncated.pop_back();
    auto trailing = spki;
    trailing.push_back(0);
    for (const Bad& bad : {Bad{"truncated", truncated}, Bad{"trailing byte", trailing}}) {
      SCOPED_TRACE(bad.what);
      EXPECT_FALSE(PublicKey::FromSpki(bad.der));
    }
  }
  // A P-256 point that is not on the curve.
  auto p256 = *PrivateKey::Generate(KeyType::kEcdsaP256)->Public().SpkiDer();
  p256.back() ^= 1;
  EXPECT_FALSE(PublicKey::FromSpki(p256));
  // A named curve we do not sign with (secp256k1) goes to OpenSSL's decoder
  // and is refused by type.
  EVP_PKEY* k1 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1");
  ASSERT_NE(k1, nullptr);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k1, &der);
  std::vector<uint8_t> k1_spki(der, der + n);
  OPENSSL_free(der);
  EVP_PKEY_free(k1);
  auto refused = PublicKey::FromSpki(k1_spki);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("unsupported curve"), std::string::npos) << refused.error().Message();
}

TEST(KeyEncoding, RawCurvePoint) {
  auto key = PrivateKey::Generate(KeyType::kEcdsaP384);
  ASSERT_TRUE(key);
  auto spki = key->Public().SpkiDer();
  ASSERT_TRUE(spki);
  // The point is the tail of the SPKI for named curves.
  std::vector<uint8_t> point(spki->end() - 97, spki->end());
  auto pub = PublicKey::FromEcPoint(KeyType::kEcdsaP384, point);
  ASSERT_TRUE(pub) << pub.error().Message();
  auto sig = key->Sign(S::kEcdsaSecp384r1Sha384, Bytes("m"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(pub->Verify(S::kEcdsaSecp384r1Sha384, Bytes("m"), *sig));
  point[50] ^= 1;
  EXPECT_FALSE(PublicKey::FromEcPoint(KeyType::kEcdsaP384, point));
}

}  // namespace
}  // namespace tarvok::lib::crypto
