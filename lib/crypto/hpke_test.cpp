/*
 * Checks HPKE from both ends. Two tests fix the ephemeral and recipient keys and compare the
 * sealed bytes with RFC 9180, and a third opens a message from another implementation, so a
 * mistake shared by this sender and recipient can't hide. A grid of suites and modes then covers
 * message order and the binding of the key to info and PSK, and the last test feeds in inputs that
 * must be refused. Sender and recipient count messages separately, so the order of Seal and Open
 * calls within a test matters.
 */
#include "lib/crypto/hpke.h"

#include <gtest/gtest.h>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

TEST(Hpke, Rfc9180BaseX25519Aes128Gcm) {
  // RFC 9180 A.1.1.
  const HpkeSuite suite{HpkeKem::kX25519Sha256, HpkeKdf::kHkdfSha256, HpkeAead::kAes128Gcm};
  // Deriving from fixed input makes both key pairs repeatable. The recipient's public key isn't
  // compared below, but it feeds the sender's setup, so an error in it would change the
  // ciphertext.
  auto eph = HpkeDeriveKeyPair(suite.kem, Hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234"));
  auto rcpt = HpkeDeriveKeyPair(suite.kem, Hex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037"));
  ASSERT_TRUE(eph && rcpt);
  EXPECT_EQ(ToHex(eph->private_key), "52cfecba95226f397f61acf842486a728f7b77b20e032d5ccc06eead583f4da3");
  EXPECT_EQ(ToHex(eph->public_key), "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  EXPECT_EQ(ToHex(rcpt->private_key), "461b1a38440f9d12882021c0ef60b6a74fa4405691e9f3cfe2c5aee10267ec02");
  const auto info = Hex("4f6465206f6e2061204772656369616e2055726e");  // "Ode on a Grecian Urn"

  // HpkeSetupSender would pick a fresh ephemeral key on each run. Passing one in is what lets the
  // ciphertext be compared byte for byte.
  auto sender = HpkeSetupSenderWithEphemeral(suite, rcpt->public_key, info, eph->private_key);
  ASSERT_TRUE(sender) << sender.error().Message();
  EXPECT_EQ(ToHex(sender->enc), ToHex(eph->public_key));
  auto recipient = HpkeSetupRecipient(suite, sender->enc, rcpt->private_key, info);
  ASSERT_TRUE(recipient) << recipient.error().Message();

  const auto plain = Bytes("Beauty is truth, truth beauty");
  auto ct0 = sender->context.Seal(Bytes("Count-0"), plain);
  ASSERT_TRUE(ct0);
  // 29 plaintext bytes and a 16-byte tag make 45 bytes, 90 hex digits. This is the sender's first
  // Seal, so it uses sequence number 0.
  EXPECT_EQ(ToHex(*ct0), "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a");
  auto back = recipient->Open(Bytes("Count-0"), *ct0);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);

  // Export uses no sequence number, so the Seal and Open before it don't affect the result and
  // both sides get the same bytes.
  auto exported = sender->context.Export({}, 32);
  ASSERT_TRUE(exported);
  EXPECT_EQ(ToHex(*exported), "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee");
  auto exported2 = recipient->Export({}, 32);
  ASSERT_TRUE(exported2);
  EXPECT_EQ(*exported, *exported2);
}

TEST(Hpke, Rfc9180BaseX25519ChaCha20Poly1305) {
  // RFC 9180 A.2.1.
  const HpkeSuite suite{HpkeKem::kX25519Sha256, HpkeKdf::kHkdfSha256, HpkeAead::kChaCha20Poly1305};
  auto eph = HpkeDeriveKeyPair(suite.kem, Hex("909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b"));
  auto rcpt = HpkeDeriveKeyPair(suite.kem, Hex("1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df"));
  ASSERT_TRUE(eph && rcpt);
  auto sender = HpkeSetupSenderWithEphemeral(suite, rcpt->public_key, Bytes("Ode on a Grecian Urn"), eph->private_key);
  ASSERT_TRUE(sender);
  auto ct0 = sender->context.Seal(Bytes("Count-0"), Bytes("Beauty is truth, truth beauty"));
  ASSERT_TRUE(ct0);
  // The derived keys aren't compared in this test, but a wrong key pair, key schedule or cipher
  // would change these bytes.
  EXPECT_EQ(ToHex(*ct0), "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28");
}

TEST(Hpke, Aes256GcmOpensAMessageSealedElsewhere) {
  // RFC 9180 has no X25519 vector for AES-256-GCM, the third suite ECH
  // offers: this message was sealed by another implementation (Python's
  // cryptography 48) to A.1.1's recipient key.
  const HpkeSuite suite{HpkeKem::kX25519Sha256, HpkeKdf::kHkdfSha256, HpkeAead::kAes256Gcm};
  // The first 32 bytes are the encapsulated key and the other 45 the ciphertext with its tag,
  // hence the split at 32 below.
  const auto sealed = Hex(
      "17632540e0ac6081dc68dee27c75b547d7ab812b728caf4652f37bacf6219f6c"
      "737e331fdd93822cd78cebca6e37ce8deca255f2c42f5f770daec88726b164206e0f948720c38ef45f6bb9216b");
  const auto sk = Hex("461b1a38440f9d12882021c0ef60b6a74fa4405691e9f3cfe2c5aee10267ec02");
  const std::span<const uint8_t> all(sealed);
  auto recipient = HpkeSetupRecipient(suite, all.first(32), sk, Bytes("Ode on a Grecian Urn"));
  ASSERT_TRUE(recipient) << recipient.error().Message();
  auto opened = recipient->Open(Bytes("Count-0"), all.subspan(32));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, Bytes("Beauty is truth, truth beauty"));
  // The same bytes under the 128-bit suite must not open.
  auto other = HpkeSetupRecipient({HpkeKem::kX25519Sha256, HpkeKdf::kHkdfSha256, HpkeAead::kAes128Gcm},
                                  all.first(32), sk, Bytes("Ode on a Grecian Urn"));
  // Setup succeeds because nothing in its inputs tells the recipient which suite the sender used.
  // The mismatch shows when Open checks the tag.
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Open(Bytes("Count-0"), all.subspan(32)));
}

TEST(Hpke, EverySuiteAndModeRoundTripsInOrder) {
  const HpkeAead aeads[] = {HpkeAead::kAes128Gcm, HpkeAead::kAes256Gcm, HpkeAead::kChaCha20Poly1305};
  const HpkeKdf kdfs[] = {HpkeKdf::kHkdfSha256, HpkeKdf::kHkdfSha384, HpkeKdf::kHkdfSha512};
  auto rcpt = HpkeGenerateKeyPair(HpkeKem::kX25519Sha256);
  ASSERT_TRUE(rcpt);
  const auto psk = Bytes("0247fd33b913760fa1fa51e1892d9f30");
  const auto psk_id = Bytes("Ennyn Durin aran Moria");
  for (HpkeAead aead : aeads) {
    for (HpkeKdf kdf : kdfs) {
      for (bool with_psk : {false, true}) {
        // Gives a failure a number to find its case by: ChaCha20-Poly1305 (3) and SHA-512 (3) with
        // a PSK (1) read 331.
        SCOPED_TRACE(static_cast<int>(aead) * 100 + static_cast<int>(kdf) * 10 + with_psk);
        const HpkeSuite suite{HpkeKem::kX25519Sha256, kdf, aead};
        // Empty means base mode. HpkePsk holds spans, not copies, so psk and psk_id are declared
        // outside the loops and outlive it.
        std::optional<HpkePsk> mode;
        if (with_psk) mode = HpkePsk{psk, psk_id};
        auto sender = HpkeSetupSender(suite, rcpt->public_key, Bytes("info"), mode);
        ASSERT_TRUE(sender) << sender.error().Message();
        auto recipient = HpkeSetupRecipient(suite, sender->enc, rcpt->private_key, Bytes("info"), mode);
        ASSERT_TRUE(recipient);
        // Both are sealed before anything is opened: m0 carries sequence number 0 and m1 number 1
        // while the recipient still expects 0.
        auto m0 = sender->context.Seal(Bytes("a0"), Bytes("first"));
        auto m1 = sender->context.Seal(Bytes("a1"), Bytes("second"));
        ASSERT_TRUE(m0 && m1);
        // Out of order fails and does not move the recipient on.
        EXPECT_FALSE(recipient->Open(Bytes("a1"), *m1));
        // If Open failed, value_or would give an empty vector and the test would report a mismatch
        // instead of reading a missing value.
        EXPECT_EQ(recipient->Open(Bytes("a0"), *m0).value_or(std::vector<uint8_t>{}), Bytes("first"));
        EXPECT_EQ(recipient->Open(Bytes("a1"), *m1).value_or(std::vector<uint8_t>{}), Bytes("second"));

        // Another info, or the other mode, gives another key.
        auto wrong_info = HpkeSetupRecipient(suite, sender->enc, rcpt->private_key, Bytes("inf0"), mode);
        ASSERT_TRUE(wrong_info);
        // A new recipient expects number 0, so m0 is the message to try: m1 would fail for its
        // order alone and prove nothing about info.
        EXPECT_FALSE(wrong_info->Open(Bytes("a0"), *m0));
        std::optional<HpkePsk> other;
        // Flips the mode: a base message meets a PSK recipient, and a PSK message meets a base
        // one, for which other stays empty.
        if (!with_psk) other = HpkePsk{psk, psk_id};
        auto wrong_mode = HpkeSetupRecipient(suite, sender->enc, rcpt->private_key, Bytes("info"), other);
        ASSERT_TRUE(wrong_mode);
        EXPECT_FALSE(wrong_mode->Open(Bytes("a0"), *m0));
      }
    }
  }
}

TEST(Hpke, RefusesBadInputs) {
  const HpkeSuite suite;
  auto rcpt = HpkeGenerateKeyPair(suite.kem);
  ASSERT_TRUE(rcpt);
  // An all-zero (low-order) encapsulated key or recipient key.
  EXPECT_FALSE(HpkeSetupRecipient(suite, std::vector<uint8_t>(32), rcpt->private_key, {}));
  EXPECT_FALSE(HpkeSetupSender(suite, std::vector<uint8_t>(32), {}));
  // One byte short of an X25519 key, so the length is what must be refused.
  EXPECT_FALSE(HpkeSetupSender(suite, std::vector<uint8_t>(31), {}));
  // Half a PSK.
  EXPECT_FALSE(HpkeSetupSender(suite, rcpt->public_key, {}, HpkePsk{Bytes("psk"), {}}));
  // Export-only contexts export but never seal.
  auto exporter = HpkeSetupSender({HpkeKem::kX25519Sha256, HpkeKdf::kHkdfSha256, HpkeAead::kExportOnly},
                                  rcpt->public_key, {});
  ASSERT_TRUE(exporter);
  EXPECT_FALSE(exporter->context.Seal({}, Bytes("x")));
  EXPECT_TRUE(exporter->context.Export(Bytes("ctx"), 64));
  // SHA-256 allows 255 * 32 = 8160 bytes. 8161 must come back as an error, whereas HkdfExpand
  // called directly would throw.
  EXPECT_FALSE(exporter->context.Export(Bytes("ctx"), 255 * 32 + 1));
  // The input must be at least as long as the 32-byte private key.
  EXPECT_FALSE(HpkeDeriveKeyPair(suite.kem, std::vector<uint8_t>(16)));
}

}  // namespace
}  // namespace tarvok::lib::crypto
