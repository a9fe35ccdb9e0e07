/*
 * Pins the key derivation functions to published results where the tests have them: RFC 5869 for
 * plain HKDF, RFC 8448 and RFC 9001 for the TLS and QUIC labels, RFC 6070 for PBKDF2. The label
 * tests chain calls, each secret feeding the next, so the first mismatch shows which step went
 * wrong. Argon2id is checked by comparing runs with each other. Bad input is expected to throw
 * from HKDF and to return a failed Status from the password functions.
 */
#include "lib/crypto/kdf.h"

#include <gtest/gtest.h>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

TEST(Hkdf, Rfc5869Cases) {
  // Test case 1: salt and info.
  auto ikm = Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto prk = HkdfExtract(HashAlgorithm::kSha256, Hex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(ToHex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes need two SHA-256 blocks, 32 and 10, so this also covers the chaining between blocks
  // and the cut in the last one.
  EXPECT_EQ(ToHex(HkdfExpand(HashAlgorithm::kSha256, prk, Hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: empty salt and info.
  EXPECT_EQ(ToHex(Hkdf(HashAlgorithm::kSha256, ikm, {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // Test case 4: SHA-1.
  EXPECT_EQ(ToHex(Hkdf(HashAlgorithm::kSha1, Hex("0b0b0b0b0b0b0b0b0b0b0b"), Hex("000102030405060708090a0b0c"),
                       Hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
}

TEST(Hkdf, LengthBeyondTheLimitIsABug) {
  auto prk = HkdfExtract(HashAlgorithm::kSha256, {}, Bytes("x"));
  // The largest legal request, 8160 bytes, takes the block counter through all its values from 1
  // to 255. One byte more must throw.
  EXPECT_EQ(HkdfExpand(HashAlgorithm::kSha256, prk, {}, 255 * 32).size(), 255u * 32);
  EXPECT_THROW(HkdfExpand(HashAlgorithm::kSha256, prk, {}, 255 * 32 + 1), std::length_error);
}

TEST(Hkdf, Tls13ScheduleOfRfc8448) {
  // Early secret with no PSK, then the "derived" secret over the empty
  // transcript (RFC 8448, simple 1-RTT handshake).
  uint8_t zeros[32] = {};
  auto early = HkdfExtract(HashAlgorithm::kSha256, {}, zeros);
  EXPECT_EQ(ToHex(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  // The hash of an empty transcript is a 32-byte context, not an empty one. Passing {} to
  // DeriveSecret would write a context length of 0 and give another secret.
  auto empty_hash = Sha256({});
  EXPECT_EQ(ToHex(DeriveSecret(HashAlgorithm::kSha256, early, "derived", empty_hash)),
            "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
}

TEST(Hkdf, QuicInitialKeysOfRfc9001) {
  auto initial = HkdfExtract(HashAlgorithm::kSha256, Hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"),
                             Hex("8394c8f03e515708"));
  EXPECT_EQ(ToHex(initial), "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44");
  auto client = HkdfExpandLabel(HashAlgorithm::kSha256, initial, "client in", {}, 32);
  EXPECT_EQ(ToHex(client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  // Key, IV and header protection key all expand from client and differ by label and length, not
  // from one another. HkdfExpandLabel adds "tls13 ", so the labels are given without it.
  EXPECT_EQ(ToHex(HkdfExpandLabel(HashAlgorithm::kSha256, client, "quic key", {}, 16)),
            "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(ToHex(HkdfExpandLabel(HashAlgorithm::kSha256, client, "quic iv", {}, 12)), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(ToHex(HkdfExpandLabel(HashAlgorithm::kSha256, client, "quic hp", {}, 16)),
            "9f50449e04a0e810283a1e9933adedd2");
}

TEST(Pbkdf2, Rfc6070) {
  struct Case {
    uint32_t iterations;
    const char* want;
  } cases[] = {{1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"}, {2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
               {4096, "4b007901b765489abead49d926f721d065a429c1"}};
  for (const auto& c : cases) {
    // 20 bytes is one SHA-1 output, so these cases exercise a single PBKDF2 block.
    uint8_t out[20];
    ASSERT_TRUE(Pbkdf2(HashAlgorithm::kSha1, Bytes("password"), Bytes("salt"), c.iterations, out));
    EXPECT_EQ(ToHex(out), c.want);
  }
  uint8_t out[20];
  EXPECT_FALSE(Pbkdf2(HashAlgorithm::kSha1, Bytes("password"), Bytes("salt"), 0, out));
}

TEST(Argon2id, DeterministicAndChecked) {
  const auto salt = Bytes("0123456789abcdef");
  uint8_t a[32], b[32], c[32];
  // 64 KiB becomes 65536 bytes inside Argon2id, enough to pass its memory check.
  ASSERT_TRUE(Argon2id(Bytes("password"), salt, 2, 64, a));
  ASSERT_TRUE(Argon2id(Bytes("password"), salt, 2, 64, b));
  // One letter differs from the runs above, with salt and costs the same, so the password alone
  // must change the output.
  ASSERT_TRUE(Argon2id(Bytes("passwore"), salt, 2, 64, c));
  EXPECT_EQ(ToHex(a), ToHex(b));
  EXPECT_NE(ToHex(a), ToHex(c));
  // Five bytes where 16 are required. The check comes before any hashing, so a is left as it was.
  EXPECT_FALSE(Argon2id(Bytes("password"), Bytes("short"), 2, 64, a));
  EXPECT_FALSE(Argon2id(Bytes("password"), salt, 0, 64, a));
}

}  // namespace
}  // namespace tarvok::lib::crypto
