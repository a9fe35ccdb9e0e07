#include "lib/crypto/lea.h"

#include <gtest/gtest.h>

#include "lib/crypto/aes_round.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto::detail {
namespace {

using testing::Hex;
using testing::ToHex;

// LEA's published test vectors, one per key size.
TEST(Lea, BlockKnownAnswers) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f",
       "9fc84e3528c6c6185532c7a704648bfd"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
       "6fb95e325aad1b878cdcf5357674c6f2"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f",
       "303132333435363738393a3b3c3d3e3f", "d651aff647b189c13a8900ca27f9e197"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Lea lea(Hex(c.key));
    auto in = Hex(c.plain);
    uint8_t out[16];
    lea.Encrypt(in.data(), out);
    EXPECT_EQ(ToHex(std::span<const uint8_t>(out, 16)), c.cipher);
  }
}

// The GCM mode LEA runs in, put over AES, gives OpenSSL's AES-GCM bytes.
TEST(Lea, GcmModeMatchesAesGcm) {
  for (size_t key_size : {size_t{16}, size_t{32}}) {
    std::vector<uint8_t> key(key_size);
    for (size_t i = 0; i < key_size; ++i) key[i] = uint8_t(i * 13 + 1);
    auto block = std::make_shared<BlockCipher>(*BlockCipher::New(BlockAlgorithm::kAes, key));
    auto ours = NewGcm([block](const uint8_t in[16], uint8_t out[16]) {
      block->Encrypt(std::span<uint8_t>(out, 16), std::span<const uint8_t>(in, 16));
    });
    auto theirs = Aead::New(key_size == 16 ? AeadAlgorithm::kAes128Gcm : AeadAlgorithm::kAes256Gcm, key);
    ASSERT_TRUE(theirs);
    const std::vector<uint8_t> nonce = Hex("cafebabefacedbaddecaf888");
    for (size_t len : {0, 1, 15, 16, 17, 64, 1000}) {
      for (size_t aad_len : {0, 5, 16, 20}) {
        SCOPED_TRACE(::testing::Message() << key_size << " " << len << " " << aad_len);
        std::vector<uint8_t> plain(len), aad(aad_len);
        for (size_t i = 0; i < len; ++i) plain[i] = uint8_t(i);
        for (size_t i = 0; i < aad_len; ++i) aad[i] = uint8_t(0xa0 + i);
        std::vector<uint8_t> mine(len + 16);
        ASSERT_TRUE(ours->Seal(mine.data(), nonce, plain, aad));
        auto want = theirs->SealToVector(nonce, plain, aad);
        ASSERT_TRUE(want);
        EXPECT_EQ(mine, *want);
        std::vector<uint8_t> back(len);
        EXPECT_TRUE(ours->Open(back.data(), nonce, std::span(mine).first(len), std::span(mine).subspan(len), aad));
        EXPECT_EQ(back, plain);
      }
    }
  }
}

// The portable AES round gives AES-NI's result (when the machine has it,
// else the AEGIS vectors check the portable one alone).
TEST(AesRound, PortableMatchesAccelerated) {
  Block in{}, rk{};
  for (int trial = 0; trial < 64; ++trial) {
    for (int i = 0; i < 16; ++i) {
      in.b[i] = uint8_t(trial * 31 + i * 7);
      rk.b[i] = uint8_t(trial * 5 + i * 11 + 3);
    }
    auto a = AesRound(in, rk);
    auto b = AesRoundPortable(in, rk);
    EXPECT_EQ(0, std::memcmp(a.b, b.b, 16));
  }
  // FIPS-197 Appendix B, round 1 of the example: start of round 2 state
  // comes from the round-1 input and round key 1.
  auto r = AesRoundPortable(Load(Hex("193de3bea0f4e22b9ac68d2ae9f84808").data()),
                            Load(Hex("a0fafe1788542cb123a339392a6c7605").data()));
  EXPECT_EQ(ToHex(std::span<const uint8_t>(r.b, 16)), "a49c7ff2689f352b6b5bea43026a5049");
}

}  // namespace
}  // namespace tarvok::lib::crypto::detail
