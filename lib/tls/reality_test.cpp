/*
 * Checks the REALITY pieces at byte level: the plaintext's layout, one full run of key, seal and
 * proof against fixed hex, the same run over a hello from the real builder, and the certificate's
 * proof. The path under test goes from shared secret to auth key, then to a seal over a hello with
 * a zeroed session ID, whose output is copied into that ID. The server's side zeroes the ID of the
 * received hello again before opening, because the seal covers the hello in that form.
 */
#include "lib/tls/reality.h"

#include <gtest/gtest.h>

#include "lib/crypto/kex.h"
#include "lib/crypto/test_hex.h"
#include "lib/tls/client.h"
#include "lib/tls/x509.h"

namespace tarvok::lib::tls {
namespace {

using crypto::testing::Hex;
using crypto::testing::ToHex;

TEST(Reality, PlaintextLayout) {
  const std::array<uint8_t, 8> id = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    uint64_t unix;
    const char* hex;
  };
  // 1700000000 is 0x6553f100 and fits in 32 bits, so byte 3 stays 00 and bytes 4-7 read 65 53 f1
  // 00. The second case needs 37 bits: 12 goes to byte 3 and 34 56 78 90 follow it.
  const Case cases[] = {
      {1700000000, "010802006553f1000102030405060708"},
      {0x1234567890, "0108021234567890" "0102030405060708"},  // bits 32-39 in byte 3
      {0, "0108020000000000" "0102030405060708"},
  };
  for (const auto& c : cases) {
    auto p = RealityPlaintext(c.unix, id);
    EXPECT_EQ(ToHex(p), c.hex);
    auto t = ParseRealityPlaintext(p);
    EXPECT_EQ(t.unix_seconds, c.unix);
    EXPECT_EQ(t.short_id, id);
    EXPECT_EQ(t.version, (std::array<uint8_t, 3>{1, 8, 2}));
  }
}

TEST(Reality, KnownAnswerForTheSessionIDAndProof) {
  // Independently computed: X25519 of the two fixed keys, HKDF-SHA256 and
  // AES-256-GCM over a 92-byte hello whose session ID is zero.
  const Bytes client_priv(32, 0x11), server_priv(32, 0x22);
  auto server_pub = crypto::X25519PublicKey(server_priv);
  ASSERT_TRUE(server_pub);
  EXPECT_EQ(ToHex(*server_pub), "0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20");
  auto shared = crypto::X25519(client_priv, *server_pub);
  ASSERT_TRUE(shared);
  Random random;
  for (size_t i = 0; i < 32; ++i) random[i] = static_cast<uint8_t>(i);
  auto key = RealityAuthKey(*shared, random);
  EXPECT_EQ(ToHex(key), "f8248fa0d41d35ebabbe29b095788941bb71f1dfc0bdb70f4641412772351a48");

  // Built by hand: 4 bytes of handshake header, 2 of version, 32 of random, 1 length byte, 32 zero
  // bytes of session ID and 21 filler bytes make 92. The session ID therefore starts at 4 + 2 + 32
  // + 1 = 39.
  Bytes hello = {1, 0, 0, 0x60, 3, 3};
  hello.insert(hello.end(), random.begin(), random.end());
  hello.push_back(32);
  hello.resize(hello.size() + 32, 0);
  for (uint8_t b = 0x40; b < 0x40 + 21; ++b) hello.push_back(b);
  ASSERT_EQ(hello.size(), 92u);
  auto plain = RealityPlaintext(1700000000, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
  auto sealed = SealRealitySessionID(key, random, plain, hello);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(ToHex(*sealed), "ca656d002cdcce82d869a0ea8b9e5c8da90c38ca943133ba073956c78dfd1d81");
  EXPECT_EQ(ToHex(RealityProof(key, Bytes(32, 0x33))),
            "f9162b600b995c3618a35ab82a494206cf6ffc05df8c5763921c8d4479a6590a"
            "7142cea6362c63f64611220f8d213e09383a07cffbcd3287fd4d477e0eea6856");

  // The server's side: its private key and the client's share.
  auto client_pub = crypto::X25519PublicKey(client_priv);
  // The other halves of the two key pairs must lead to the same secret, or server_key differs from
  // key and the opening below fails.
  auto server_shared = crypto::X25519(server_priv, *client_pub);
  auto server_key = RealityAuthKey(*server_shared, random);
  Bytes wire = hello;
  std::copy(sealed->begin(), sealed->end(), wire.begin() + kHelloSessionIDOffset);
  auto opened = OpenRealitySessionID(server_key, random, *sealed, ZeroSessionID(wire));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  // Byte 80 lies past the session ID (bytes 39 to 70), so ZeroSessionID leaves the flipped bit in
  // place.
  wire[80] ^= 1;  // the hello is bound into the seal
  EXPECT_FALSE(OpenRealitySessionID(server_key, random, *sealed, ZeroSessionID(wire)));
}

TEST(Reality, TokenInABuiltHelloOpensWithTheServerSide) {
  auto server = crypto::X25519GenerateKey();
  ASSERT_TRUE(server);
  for (const HelloID& id : {HelloID{"Chrome", "133", {}, {}}, HelloID{"Chrome", "120", {}, {}}}) {
    SCOPED_TRACE(id.version);
    auto shape = ShapeFor(id);
    HelloParams p;
    p.server_name = "camouflage.test";
    p.rand = [](std::span<uint8_t> b) { for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7); };
    p.make_key_share = MakeKeyShare;
    auto hello = BuildHello(*shape, p);
    ASSERT_TRUE(hello);
    // The seal has to see zeros here whatever the builder wrote, since the server zeroes the field
    // before it opens the token.
    std::fill_n(hello->raw.begin() + kHelloSessionIDOffset, 32, 0);
    ByteView ecdhe;
    // The private key has to belong to the share that ClientX25519Share picks on the server's
    // side, or the two ends derive different keys.
    for (const auto& k : hello->keys) {
      if (k.group == kGroupX25519) ecdhe = k.X25519Private();
    }
    auto shared = crypto::X25519(ecdhe, server->public_key);
    auto key = RealityAuthKey(*shared, hello->msg.random);
    auto plain = RealityPlaintext(1700000000, {9, 9, 9, 9, 0, 0, 0, 0});
    auto sealed = SealRealitySessionID(key, hello->msg.random, plain, hello->raw);
    ASSERT_TRUE(sealed);
    std::copy(sealed->begin(), sealed->end(), hello->raw.begin() + kHelloSessionIDOffset);

    // ParseClientHello takes the body without the 4-byte handshake header, while ZeroSessionID
    // below gets the whole message.
    auto parsed = ParseClientHello(ByteView(hello->raw).subspan(4));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->session_id, *sealed) << "the session ID sits at offset 39";
    ByteView share = ClientX25519Share(*parsed);
    ASSERT_EQ(share.size(), 32u);
    auto server_shared = crypto::X25519(server->private_key, share);
    auto server_key = RealityAuthKey(*server_shared, parsed->random);
    auto opened = OpenRealitySessionID(server_key, parsed->random, parsed->session_id, ZeroSessionID(hello->raw));
    ASSERT_TRUE(opened);
    auto token = ParseRealityPlaintext(*opened);
    EXPECT_EQ(token.unix_seconds, 1700000000u);
    EXPECT_EQ(token.short_id, (std::array<uint8_t, 8>{9, 9, 9, 9, 0, 0, 0, 0}));
  }
}

TEST(Reality, CertificateCarriesTheProofAsItsSignature) {
  const Bytes pub(32, 0x5a), proof(64, 0xc3);
  Bytes der = RealityCertificate(pub, proof);
  auto spki = CertificateSPKI(der);
  ASSERT_TRUE(spki);
  ByteView key = Ed25519FromSPKI(*spki);
  EXPECT_EQ(Bytes(key.begin(), key.end()), pub);
  auto sig = CertificateSignature(der);
  ASSERT_TRUE(sig);
  EXPECT_EQ(Bytes(sig->begin(), sig->end()), proof);
  // Not Ed25519: no raw key.
  EXPECT_TRUE(Ed25519FromSPKI(Bytes(44, 0)).empty());
  // 30 00 is well-formed DER, an empty SEQUENCE, so this asks for a clean refusal when the
  // signature field is absent rather than garbled.
  EXPECT_FALSE(CertificateSignature(Bytes{0x30, 0x00}));
}

}  // namespace
}  // namespace tarvok::lib::tls
