/*
 * Checks the digest, BLAKE2b and HMAC functions against published vectors and, for longer inputs,
 * against OpenSSL's EVP digests. The one-shot and incremental paths must give the same bytes for
 * the same message, however it is split. Much of the rest concerns state: Final starts an object
 * over, Peek leaves it running, and a copy goes its own way from the point where it was taken.
 */
#include "lib/crypto/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Bytes;
using testing::ToHex;

TEST(Hash, KnownDigestsOfAbc) {
  struct Case {
    HashAlgorithm alg;
    const char* want;
  } cases[] = {
      {HashAlgorithm::kMd5, "900150983cd24fb0d6963f7d28e17f72"},
      {HashAlgorithm::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HashAlgorithm::kSha224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {HashAlgorithm::kSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgorithm::kSha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {HashAlgorithm::kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643"
       "ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(Digest(c.alg, Bytes("abc"))), c.want);
    // Incremental in pieces gives the same, and Final starts over.
    Hash h(c.alg);
    h.Update(Bytes("a"));
    // An empty piece in mid-message must change nothing; RawUpdate returns before it reaches
    // OpenSSL when the length is 0.
    h.Update(Bytes(""));
    h.Update(Bytes("bc"));
    EXPECT_EQ(ToHex(h.Final()), c.want);
    // Nothing is reset by hand here, so the second digest matches only because Final
    // re-initialised the state.
    h.Update(Bytes("abc"));
    EXPECT_EQ(ToHex(h.Final()), c.want);
  }
  // With no input the state is only initialised and finished, so this checks the padding alone.
  EXPECT_EQ(ToHex(Sha256(Bytes(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hash, Blake2bVectors) {
  // RFC 7693 appendix A, and a 32-byte digest over a password and salt.
  std::vector<uint8_t> out(64);
  // The size of out selects the digest length, here 64 bytes. BLAKE2b mixes that length into its
  // initial state, so the 32-byte digest below is not a prefix of a 64-byte one.
  Blake2b(Bytes("abc"), out);
  EXPECT_EQ(ToHex(out),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab"
            "92386edd4009923");
  std::vector<uint8_t> in = Bytes("test-psk");
  // Appends the bytes 0 to 7 as the salt, which makes a 16-byte input.
  for (uint8_t i = 0; i < 8; ++i) in.push_back(i);
  out.resize(32);
  Blake2b(in, out);
  EXPECT_EQ(ToHex(out), "fc916f79908c6dc3757f0ec4f10922b7aabee2ec8a62b4820d2f5ad673c2046a");
  // 8 bytes is under the 16-byte minimum, and the call must throw.
  std::vector<uint8_t> tiny(8);
  EXPECT_THROW(Blake2b(in, tiny), std::invalid_argument);
}

TEST(Hash, SnapshotsDoNotDisturbTheRunningState) {
  Hash transcript(HashAlgorithm::kSha256);
  transcript.Update(Bytes("ab"));
  Hash copy = transcript;
  // Peek finishes a copy of the state, so the transcript can still take "c" below and end as
  // "abc".
  EXPECT_EQ(transcript.Peek(), Digest(HashAlgorithm::kSha256, Bytes("ab")));
  transcript.Update(Bytes("c"));
  copy.Update(Bytes("x"));
  EXPECT_EQ(transcript.Final(), Digest(HashAlgorithm::kSha256, Bytes("abc")));
  EXPECT_EQ(copy.Final(), Digest(HashAlgorithm::kSha256, Bytes("abx")));
}

// Digests fed in uneven pieces, across block boundaries and through copies
// taken mid-message, against OpenSSL's EVP interface as the oracle.
TEST(Hash, PiecesAndCopiesAgreeWithEvp) {
  const struct {
    HashAlgorithm alg;
    const char* name;
  } kCases[] = {{HashAlgorithm::kMd5, "MD5"},       {HashAlgorithm::kSha1, "SHA1"},
                {HashAlgorithm::kSha224, "SHA224"}, {HashAlgorithm::kSha256, "SHA256"},
                {HashAlgorithm::kSha384, "SHA384"}, {HashAlgorithm::kSha512, "SHA512"}};
  // A fixed seed gives the same data and the same split points on every run.
  std::mt19937 rng(7);
  std::vector<uint8_t> data(600);
  for (auto& b : data) b = uint8_t(rng());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The lengths sit around the padding limits. With 64-byte blocks, 55 + 1 + 8 = 64 still fits
    // one block and 56 needs a second; with 128-byte blocks, 111 + 1 + 16 = 128 fits and 112 does
    // not.
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 600}) {
      std::vector<uint8_t> want(EVP_MAX_MD_SIZE);
      unsigned int n = 0;
      ASSERT_EQ(EVP_Digest(data.data(), len, want.data(), &n, EVP_get_digestbyname(c.name), nullptr), 1);
      want.resize(n);
      Hash h(c.alg);
      // A copy taken part way through goes on by itself to the same digest.
      Hash fork(c.alg);
      size_t forked_at = 0;
      for (size_t off = 0; off < len;) {
        // A piece is 0 to 69 bytes, so some are empty and some are longer than a 64-byte block. An
        // empty one leaves off where it was and the loop draws again.
        const size_t take = std::min<size_t>(len - off, rng() % 70);
        h.Update(std::span<const uint8_t>(data.data() + off, take));
        off += take;
        // Each assignment replaces the earlier fork, so the last one in the first half counts. If
        // the first non-empty piece already passes the middle, fork holds no input and forked_at
        // is 0, and the update below feeds it the whole message.
        if (off <= len / 2) fork = h, forked_at = off;
      }
      fork.Update(std::span<const uint8_t>(data.data() + forked_at, len - forked_at));
      EXPECT_EQ(fork.Final(), want) << len;
      // Peek has to come before Final, which empties h.
      EXPECT_EQ(h.Peek(), want) << len;
      EXPECT_EQ(h.Final(), want) << len;
      EXPECT_EQ(Digest(c.alg, std::span<const uint8_t>(data.data(), len)), want) << len;
    }
  }
}

TEST(Hmac, Rfc4231AndReuse) {
  // RFC 4231 test case 2.
  auto key = Bytes("Jefe");
  auto msg = Bytes("what do ya want for nothing?");
  EXPECT_EQ(ToHex(HmacDigest(HashAlgorithm::kSha256, key, msg)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(ToHex(HmacDigest(HashAlgorithm::kSha384, key, msg)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(ToHex(HmacDigest(HashAlgorithm::kSha512, key, msg)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b"
            "4b636e070a38bce737");
  // RFC 4231 test case 6: a key longer than the block is hashed first.
  std::vector<uint8_t> long_key(131, 0xaa);
  auto long_msg = Bytes("Test Using Larger Than Block-Size Key - Hash Key First");
  // 131 bytes exceed both the 64-byte block of SHA-256 and the 128-byte block of SHA-512, so both
  // checks go through the hashed-key path.
  EXPECT_EQ(ToHex(HmacDigest(HashAlgorithm::kSha256, long_key, long_msg)),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(ToHex(HmacDigest(HashAlgorithm::kSha512, long_key, long_msg)),
            "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0"
            "aec8b915a985d786598");
  // RFC 2202 HMAC-MD5 and HMAC-SHA1 case 2.
  EXPECT_EQ(ToHex(HmacDigest(HashAlgorithm::kMd5, key, msg)), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(ToHex(HmacDigest(HashAlgorithm::kSha1, key, msg)), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");

  // One object serves many messages; Reset drops what was fed; copies are
  // independent.
  Hmac h(HashAlgorithm::kSha256, key);
  h.Update(Bytes("garbage"));
  h.Reset();
  h.Update(msg);
  auto first = h.Final();
  h.Update(msg);
  EXPECT_EQ(h.Final(), first);
  h.Update(Bytes("what do ya "));
  // The copy carries the 11 bytes already fed as well as the key, so it needs just the rest of the
  // message to reach the same tag.
  Hmac fork = h;
  fork.Update(Bytes("want for nothing?"));
  EXPECT_EQ(fork.Final(), first);
  h.Update(Bytes("want for nothing!"));
  EXPECT_NE(h.Final(), first);
  // An empty key is valid HMAC.
  EXPECT_EQ(ToHex(HmacDigest(HashAlgorithm::kSha256, {}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace tarvok::lib::crypto
