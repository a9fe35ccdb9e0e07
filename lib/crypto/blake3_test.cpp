/*
 * Checks the BLAKE3 class and its helper functions with GoogleTest: fixed digests, input fed in
 * pieces, and the separation of the keyed and derived modes. The fixed digests pin the absolute
 * output, so the other tests only need to compare results with each other or with Blake3Hash.
 */
#include "lib/crypto/blake3.h"

#include <gtest/gtest.h>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Bytes;
using testing::ToHex;

// The official test vectors' input: byte i is i mod 251.
std::vector<uint8_t> Input(size_t n) {
  // 251 is prime, so the pattern does not line up with 64-byte blocks or 1024-byte chunks: the
  // second chunk starts with 1024 mod 251 = 20, not 0.
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(ToHex(Blake3Hash({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(ToHex(Blake3Hash(Input(1))), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
  EXPECT_EQ(ToHex(Blake3Hash(Bytes("abc"))), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  // The extended output starts with the digest.
  Blake3 h;
  uint8_t longer[100];
  h.Finalize(longer);
  EXPECT_EQ(ToHex(std::span(longer).first(32)), ToHex(Blake3Hash({})));
}

TEST(Blake3, PiecesEqualOneShotAcrossChunkAndTreeEdges) {
  // The sizes sit on and beside block and chunk edges; 3072 is three full chunks, an unbalanced
  // tree, and 8193 is eight chunks and one byte.
  for (size_t n : {size_t{63}, size_t{64}, size_t{65}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{2048},
                   size_t{2049}, size_t{3072}, size_t{5121}, size_t{8193}}) {
    SCOPED_TRACE(n);
    auto in = Input(n);
    auto want = Blake3Hash(in);
    for (size_t step : {size_t{1}, size_t{63}, size_t{64}, size_t{1024}, size_t{1500}}) {
      Blake3 h;
      for (size_t off = 0; off < n; off += step) h.Update(std::span(in).subspan(off, std::min(step, n - off)));
      EXPECT_EQ(ToHex(h.Finalize()), ToHex(want)) << step;
    }
    // Finalize leaves the state alone.
    Blake3 h;
    // For n = 2049 this feeds 1024 bytes, so Finalize runs exactly on a chunk edge.
    h.Update(std::span(in).first(n / 2));
    (void)h.Finalize();
    h.Update(std::span(in).subspan(n / 2));
    EXPECT_EQ(ToHex(h.Finalize()), ToHex(want));
  }
}

TEST(Blake3, ModesDiffer) {
  std::array<uint8_t, 32> key;
  key.fill(7);
  Blake3 keyed = Blake3::Keyed(key);
  keyed.Update(Bytes("x"));
  uint8_t derived[32];
  Blake3DeriveKey("context", Bytes("x"), derived);
  EXPECT_NE(ToHex(keyed.Finalize()), ToHex(Blake3Hash(Bytes("x"))));
  EXPECT_NE(ToHex(derived), ToHex(Blake3Hash(Bytes("x"))));
  uint8_t other[32];
  Blake3DeriveKey("context2", Bytes("x"), other);
  EXPECT_NE(ToHex(derived), ToHex(other));
}

}  // namespace
}  // namespace tarvok::lib::crypto
