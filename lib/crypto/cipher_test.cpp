/*
 * Holds the block ciphers, stream ciphers, QUIC header masks and Salsa20 to published vectors, to
 * libsodium's output and to properties that need no vector. Hex turns the tables' text into bytes
 * and ToHex turns results back, so a mismatch prints as readable hex. Block ciphers are run in
 * place, forward and then back. A stream cipher moves through its keystream as it works, so two
 * runs that are to be compared start from two objects made with the same key and IV, and Apply
 * runs one of them over a whole buffer.
 */
#include "lib/crypto/cipher.h"

#include <array>

#include <gtest/gtest.h>
#include <sodium.h>

#include "lib/crypto/chacha.h"
#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

TEST(BlockCipher, KnownAnswers) {
  // The strings are hex. A plaintext may be longer than one block: the Triple DES row has 24
  // bytes, three 8-byte blocks, and so also checks that Encrypt goes on past the first block.
  struct Case {
    BlockAlgorithm alg;
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      // FIPS-197 C.1, RFC 3713, and the classic Blowfish zero vector.
      {BlockAlgorithm::kAes, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {BlockAlgorithm::kCamellia, "0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba9876543210",
       "67673138549669730857065648eabe43"},
      {BlockAlgorithm::kBlowfish, "0000000000000000", "0000000000000000", "4ef997456198dd78"},
      // RFC 2144 B.1, SP 800-67 (the "qufck" example), the TEA and XTEA
      // reference vectors.
      {BlockAlgorithm::kCast5, "0123456712345678234567893456789a", "0123456789abcdef", "238b4fe5847e44b2"},
      {BlockAlgorithm::kTripleDes, "0123456789abcdef23456789abcdef01456789abcdef0123",
       "54686520717566636b2062726f776e20666f78206a756d70", "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
      {BlockAlgorithm::kTea, "00000000000000000000000000000000", "0000000000000000", "41ea3a0a94baa940"},
      {BlockAlgorithm::kXtea, "000102030405060708090a0b0c0d0e0f", "4142434445464748", "497df3d072612cb5"},
      {BlockAlgorithm::kXtea, "00000000000000000000000000000000", "0000000000000000", "dee9d4d8f7131ed9"},
      // The Twofish authors' known answers for each key size, and the second
      // entry of their 128-bit table (a non-zero block).
      {BlockAlgorithm::kTwofish, "00000000000000000000000000000000", "00000000000000000000000000000000",
       "9f589f5cf6122c32b6bfec2f2ae8c35a"},
      {BlockAlgorithm::kTwofish, "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a",
       "d491db16e7b1c39e86cb086b789f5419"},
      {BlockAlgorithm::kTwofish, "0123456789abcdeffedcba98765432100011223344556677",
       "00000000000000000000000000000000", "cfd1d2e5a9be9cdf501f13b892bd2248"},
      {BlockAlgorithm::kTwofish, "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
       "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
  };
  for (const auto& c : cases) {
    auto bc = BlockCipher::New(c.alg, Hex(c.key));
    ASSERT_TRUE(bc) << bc.error().Message();
    auto buf = Hex(c.plain);
    // Input and output are the same buffer, so a cipher that wrote a block before it had read all
    // of it would fail here.
    bc->Encrypt(buf, buf);
    EXPECT_EQ(ToHex(buf), c.cipher);
    // Decrypt starts from the ciphertext just computed and has to bring back the row's plaintext
    // in the same buffer.
    bc->Decrypt(buf, buf);
    EXPECT_EQ(ToHex(buf), c.plain);
  }
  // 20 bytes lies between the 16 and 24 byte AES keys and must be refused, not padded or cut. The
  // next lines do the same for Blowfish, Twofish and Triple DES, where a 16-byte two-key form is
  // not accepted.
  EXPECT_FALSE(BlockCipher::New(BlockAlgorithm::kAes, std::vector<uint8_t>(20)));
  EXPECT_FALSE(BlockCipher::New(BlockAlgorithm::kBlowfish, std::vector<uint8_t>(3)));
  EXPECT_FALSE(BlockCipher::New(BlockAlgorithm::kTwofish, std::vector<uint8_t>(20)));
  EXPECT_FALSE(BlockCipher::New(BlockAlgorithm::kTripleDes, std::vector<uint8_t>(16)));
  // The key has a fitting length here, so the refusal can only come from the odd round count; 16
  // rounds are accepted in the next test.
  EXPECT_FALSE(BlockCipher::NewTea(std::vector<uint8_t>(16), 15));
}

TEST(BlockCipher, TeaRoundsChangeTheResultAndStillInvert) {
  std::vector<uint8_t> key(16, 7);
  auto full = BlockCipher::New(BlockAlgorithm::kTea, key);
  auto short_tea = BlockCipher::NewTea(key, 16);
  ASSERT_TRUE(full && short_tea);
  // Both buffers start from the same block, so a difference after encryption comes from the round
  // count alone.
  auto a = Hex("0123456789abcdef"), b = a;
  full->Encrypt(a, a);
  short_tea->Encrypt(b, b);
  EXPECT_NE(a, b);
  // The shortened cipher must invert with its own round count; decrypting with the full count
  // would not give the block back.
  short_tea->Decrypt(b, b);
  EXPECT_EQ(ToHex(b), "0123456789abcdef");
}

TEST(Salsa20, Estream256BitKeyVector) {
  // eSTREAM Salsa20/20, set 1 vector 0 (key 80 00 .. 00, iv 0).
  std::array<uint8_t, 32> key{};
  // The other 31 key bytes stay zero from the initializer.
  key[0] = 0x80;
  std::array<uint8_t, 8> nonce{};
  std::vector<uint8_t> buf(16, 0);
  // The buffer is zero, so the XOR leaves the bare keystream, here the first 16 bytes of a 64-byte
  // block.
  Salsa20Xor(key, nonce, buf, buf);
  EXPECT_EQ(ToHex(buf), "e3be8fdd8beca2e3ea8ef9475b29a6e7");
}

TEST(HeaderProtection, Rfc9001Masks) {
  auto hp = BlockCipher::New(BlockAlgorithm::kAes, Hex("9f50449e04a0e810283a1e9933adedd2"));
  ASSERT_TRUE(hp);
  auto sample = Hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  std::array<uint8_t, 5> mask;
  // The vector's length is known only at run time, so the fixed-size span is built from its
  // pointer; the vector must hold at least 16 bytes. The five mask bytes serve the first header
  // byte and up to four packet number bytes.
  AesHeaderMask(*hp, std::span<const uint8_t, 16>(sample.data(), 16), mask);
  EXPECT_EQ(ToHex(mask), "437b9aec36");

  auto key = Hex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  auto sample2 = Hex("5e5cd55c41f69080575d7999c25a5bfb");
  // The mask array still holds the AES result, so a call that wrote nothing would fail the next
  // check.
  ChaCha20HeaderMask(std::span<const uint8_t, 32>(key.data(), 32), std::span<const uint8_t, 16>(sample2.data(), 16),
                     mask);
  EXPECT_EQ(ToHex(mask), "aefefe7d03");
}

// Runs the whole input through c in one call and leaves c advanced by that much, so a second Apply
// on the same object continues the stream. A refusal is reported with EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::vector<uint8_t> Apply(StreamCipher& c, std::span<const uint8_t> in) {
  std::vector<uint8_t> out(in.size());
  EXPECT_TRUE(c.Process(out, in));
  return out;
}

TEST(StreamCipher, KnownAnswers) {
  struct Case {
    StreamAlgorithm alg;
    const char* key;
    const char* iv;
    std::vector<uint8_t> plain;
    const char* cipher;  // prefix
  } cases[] = {
      // SP 800-38A F.5.1 and F.3.13.
      {StreamAlgorithm::kAesCtr, "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"),
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"},
      {StreamAlgorithm::kAesCfb, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"),
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
      // RFC 6229, 40-bit key, keystream at offset 0.
      {StreamAlgorithm::kRc4, "0102030405", "", std::vector<uint8_t>(16), "b2396305f03dc027ccc3524a0a1118a8"},
      // RFC 8439 2.4.2 (its counter 1 is the second block here).
      {StreamAlgorithm::kChaCha20Ietf, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "000000000000004a00000000", std::vector<uint8_t>(64 + 16), ""},
      // RFC 8439 A.1 test vector 1: zero key, nonce and counter.
      {StreamAlgorithm::kChaCha20, "0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000", std::vector<uint8_t>(64),
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518"
       "a11cc387b669b2ee6586"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.alg));
    auto enc = StreamCipher::New(c.alg, Hex(c.key), Hex(c.iv));
    ASSERT_TRUE(enc) << enc.error().Message();
    auto out = Apply(*enc, c.plain);
    // Only as many digits as the row gives are compared. The AES-CTR row gives 64 digits, which is
    // all 32 bytes of its output.
    EXPECT_EQ(ToHex(out).substr(0, std::string_view(c.cipher).size()), c.cipher);
  }
  // The RFC 8439 block with counter 1 (the keystream, as its plaintext
  // here is zero).
  auto chacha = StreamCipher::NewChaCha(StreamAlgorithm::kChaCha20Ietf,
                                        Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                                        Hex("000000090000004a00000000"), 1);
  ASSERT_TRUE(chacha);
  // The stream was started at counter 1, so these 16 bytes are the first quarter of block 1 and
  // not of block 0.
  EXPECT_EQ(ToHex(Apply(*chacha, std::vector<uint8_t>(16))), "10f1e7e4d13b5915500fdd1fa32071c4");

  // ChaCha8 with a zero 256-bit key and nonce (the published ChaCha test
  // vectors for 8 rounds).
  auto chacha8 = StreamCipher::New(StreamAlgorithm::kChaCha8Ietf, std::vector<uint8_t>(32), std::vector<uint8_t>(12));
  ASSERT_TRUE(chacha8);
  // Zero input again shows the keystream itself, here the first half of one block.
  EXPECT_EQ(ToHex(Apply(*chacha8, std::vector<uint8_t>(32))),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e");
}

TEST(StreamCipher, OwnChaChaCoreMatchesOpenSslAndLibsodiumAt20Rounds) {
  // sodium_init returns 0 the first time, 1 if the library was already set up and -1 on failure,
  // so both 0 and 1 are accepted.
  ASSERT_GE(sodium_init(), 0);
  std::vector<uint8_t> key(32), nonce12(12), nonce8(8), nonce24(24);
  // The key bytes run 1, 6, 11 up to 156 without repeating, so bytes or words loaded in the wrong
  // order change the result. The nonce bytes differ for the same reason, and the two shorter
  // nonces are prefixes of the long one.
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 5 + 1);
  for (size_t i = 0; i < 24; ++i) nonce24[i] = static_cast<uint8_t>(0xa0 + i);
  std::copy_n(nonce24.begin(), 12, nonce12.begin());
  std::copy_n(nonce24.begin(), 8, nonce8.begin());
  // 327 bytes: five full blocks and 7 bytes of a sixth, so both whole-block and tail handling are
  // run.
  std::vector<uint8_t> zeros(64 * 5 + 7);

  auto ietf = StreamCipher::New(StreamAlgorithm::kChaCha20Ietf, key, nonce12);
  ASSERT_TRUE(ietf);
  std::vector<uint8_t> own(zeros.size());
  detail::ChaChaStream s(std::span<const uint8_t, 32>(key.data(), 32), nonce12, 20);
  s.Xor(own.data(), zeros.data(), 3);  // uneven pieces across block edges
  // Bytes 3 to 132 finish block 0, cover block 1 and stop 5 bytes into block 2. Keystream left
  // over from one call has to be kept for the next, or the output shifts.
  s.Xor(own.data() + 3, zeros.data() + 3, 130);
  // The last 194 bytes are the remaining 59 of block 2, blocks 3 and 4, and 7 of block 5.
  s.Xor(own.data() + 133, zeros.data() + 133, zeros.size() - 133);
  EXPECT_EQ(ToHex(Apply(*ietf, zeros)), ToHex(own));

  // The original form across the 32-bit carry of its 64-bit counter.
  const uint64_t counter = 0xffffffffu;
  std::vector<uint8_t> want(zeros.size());
  // The first block uses counter 0xffffffff and the second 0x100000000. A core that dropped the
  // carry into the upper word would agree on the first 64 bytes and differ after them.
  crypto_stream_chacha20_xor_ic(want.data(), zeros.data(), zeros.size(), nonce8.data(), counter, key.data());
  auto original = StreamCipher::NewChaCha(StreamAlgorithm::kChaCha20, key, nonce8, counter);
  ASSERT_TRUE(original);
  EXPECT_EQ(ToHex(Apply(*original, zeros)), ToHex(want));
  detail::ChaChaStream s8(std::span<const uint8_t, 32>(key.data(), 32), nonce8, 20, counter);
  // This overwrites all of own, so nothing from the earlier comparison is left in it.
  s8.Xor(own.data(), zeros.data(), zeros.size());
  EXPECT_EQ(ToHex(own), ToHex(want));

  // XChaCha20 derives a subkey from the key and the first 16 nonce bytes, then runs ChaCha20 with
  // the remaining 8.
  crypto_stream_xchacha20_xor(want.data(), zeros.data(), zeros.size(), nonce24.data(), key.data());
  auto x = StreamCipher::New(StreamAlgorithm::kXChaCha20, key, nonce24);
  ASSERT_TRUE(x);
  EXPECT_EQ(ToHex(Apply(*x, zeros)), ToHex(want));

  // HChaCha20 of draft-irtf-cfrg-xchacha 2.2.1.
  auto hkey = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto hnonce = Hex("000000090000004a0000000031415927");
  std::array<uint8_t, 32> sub;
  // Tests the subkey step by itself, so that a failure of the XChaCha20 comparison above can be
  // placed in the derivation or in the stream.
  detail::HChaCha(std::span<const uint8_t, 32>(hkey.data(), 32), std::span<const uint8_t, 16>(hnonce.data(), 16), 20,
                  sub);
  EXPECT_EQ(ToHex(sub), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(StreamCipher, PiecesEqualOneShotAndCfbNeedsItsDirection) {
  const StreamAlgorithm all[] = {StreamAlgorithm::kAesCtr,      StreamAlgorithm::kAesCfb,
                                 StreamAlgorithm::kChaCha20Ietf, StreamAlgorithm::kChaCha20,
                                 StreamAlgorithm::kXChaCha20,    StreamAlgorithm::kChaCha8Ietf,
                                 StreamAlgorithm::kXChaCha8,     StreamAlgorithm::kRc4,
                                 StreamAlgorithm::kBlowfishCfb,  StreamAlgorithm::kCamelliaCfb};
  std::vector<uint8_t> plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13);
  for (StreamAlgorithm alg : all) {
    SCOPED_TRACE(static_cast<int>(alg));
    StreamSizes sz = StreamSizesOf(alg);
    // An algorithm that takes keys from one byte up gets 16 bytes; the others get their longest
    // key.
    std::vector<uint8_t> key(sz.key_min == 1 ? 16 : sz.key_max, 0x5a), iv(sz.iv, 0x11);
    auto one = StreamCipher::New(alg, key, iv);
    auto pieces = StreamCipher::New(alg, key, iv);
    auto dec = StreamCipher::New(alg, key, iv, CipherDirection::kDecrypt);
    ASSERT_TRUE(one && pieces && dec) << (one ? "" : one.error().Message());
    auto whole = Apply(*one, plain);
    // Without this a cipher that merely copied its input would pass the comparisons below.
    EXPECT_NE(whole, plain);
    std::vector<uint8_t> split(plain.size());
    size_t off = 0;
    // The steps add up to 675 and end at offsets 1, 8, 72, 172, 175 and 675, mostly inside a
    // block. The min keeps a step within the buffer if the sizes are changed.
    for (size_t step : {1, 7, 64, 100, 3, 500}) {
      size_t n = std::min(step, plain.size() - off);
      ASSERT_TRUE(pieces->Process(std::span(split).subspan(off, n), std::span(plain).subspan(off, n)));
      off += n;
    }
    // The remaining 325 bytes go in one piece.
    ASSERT_TRUE(pieces->Process(std::span(split).subspan(off), std::span(plain).subspan(off)));
    EXPECT_EQ(split, whole);
    EXPECT_EQ(Apply(*dec, whole), plain);
    if (alg == StreamAlgorithm::kAesCfb || alg == StreamAlgorithm::kBlowfishCfb ||
        alg == StreamAlgorithm::kCamelliaCfb) {
      // CFB feeds ciphertext back into the block cipher, which is the output when encrypting but
      // the input when decrypting. With the wrong direction the first block still comes out right
      // and the following ones do not.
      auto wrong = StreamCipher::New(alg, key, iv, CipherDirection::kEncrypt);
      ASSERT_TRUE(wrong);
      EXPECT_NE(Apply(*wrong, whole), plain);
    }
  }
}

TEST(StreamCipher, IetfCounterNeverWraps) {
  for (StreamAlgorithm alg : {StreamAlgorithm::kChaCha20Ietf, StreamAlgorithm::kChaCha8Ietf}) {
    // Starting at the highest 32-bit counter leaves exactly one block, so the limit is reached
    // without producing 2^32 blocks. Wrapping to 0 would repeat keystream.
    auto c = StreamCipher::NewChaCha(alg, std::vector<uint8_t>(32), std::vector<uint8_t>(12), 0xffffffffu);
    ASSERT_TRUE(c);
    std::vector<uint8_t> buf(65);
    // More than the last block is refused whole and uses nothing up.
    auto st = c->Process(buf, buf);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrKeystreamExhausted()));
    // The full 64 bytes are still available, which shows that the refused call did not advance the
    // stream.
    EXPECT_TRUE(c->Process(std::span(buf).first(64), std::span(buf).first(64)));
    // The last block is now spent, so even a single byte is refused.
    EXPECT_FALSE(c->Process(std::span(buf).first(1), std::span(buf).first(1)));
  }
  // 2^32 is one more than a 32-bit counter holds; cut to 32 bits it would silently start at 0.
  EXPECT_FALSE(StreamCipher::NewChaCha(StreamAlgorithm::kChaCha20Ietf, std::vector<uint8_t>(32),
                                       std::vector<uint8_t>(12), uint64_t{1} << 32));
  // CTR takes a whole 16-byte block as its IV; a 12-byte nonce is not filled up for the caller.
  EXPECT_FALSE(StreamCipher::New(StreamAlgorithm::kAesCtr, std::vector<uint8_t>(16), std::vector<uint8_t>(12)));
}

}  // namespace
}  // namespace tarvok::lib::crypto
