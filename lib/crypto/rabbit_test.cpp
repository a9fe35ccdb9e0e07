#include "lib/crypto/rabbit.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "lib/crypto/aead.h"
#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto::detail {
namespace {

using testing::Hex;
using testing::ToHex;

// RFC 4503 Appendix A writes key, IV and output as numbers, most
// significant byte first; the cipher takes and gives bytes least
// significant first, so each text is reversed here.
std::vector<uint8_t> Number(const char* hex) {
  auto v = Hex(hex);
  std::reverse(v.begin(), v.end());
  return v;
}

TEST(Rabbit, Rfc4503Vectors) {
  struct Case {
    const char* key;
    const char* iv;  // empty: the key-only vectors
    const char* s0;
    const char* s1;
  } cases[] = {
      {"00000000000000000000000000000000", "", "b15754f036a5d6ecf56b45261c4af702",
       "88e8d815c59c0c397b696c4789c68aa7"},
      {"912813292e3d36fe3bfc62f1dc51c3ac", "", "3d2df3c83ef627a1e97fc38487e2519c", nullptr},
      {"00000000000000000000000000000000", "0000000000000000", "c6a7275ef85495d87ccd5d376705b7ed",
       nullptr},
      {"00000000000000000000000000000000", "c373f575c1267e59", "1fcd4eb9580012e2e0dccc9222017d6d",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.iv);
    auto key = Number(c.key);
    auto iv = Number(c.iv);
    Rabbit r(std::span<const uint8_t, 16>(key.data(), 16), iv);
    uint8_t out[32] = {};
    // In pieces, so the block boundary inside a call is crossed too.
    r.Xor(out, out, 5);
    r.Xor(out + 5, out + 5, 27);
    EXPECT_EQ(ToHex(std::span<const uint8_t>(out, 16)), ToHex(Number(c.s0)));
    if (c.s1) {
      EXPECT_EQ(ToHex(std::span<const uint8_t>(out + 16, 16)), ToHex(Number(c.s1)));
    }
  }
}

// The AEAD: the first 32 keystream bytes key Poly1305 and the data takes
// the keystream from byte 32 on.
TEST(Rabbit, AeadEncryptsAfterThePolyKey) {
  auto key = Hex("000102030405060708090a0b0c0d0e0f");
  auto nonce = Hex("0001020304050607");
  auto aead = Aead::New(AeadAlgorithm::kRabbitPoly1305, key);
  ASSERT_TRUE(aead);
  std::vector<uint8_t> zeros(40, 0);
  auto sealed = aead->SealToVector(nonce, zeros);
  ASSERT_TRUE(sealed);
  Rabbit r(std::span<const uint8_t, 16>(key.data(), 16), nonce);
  uint8_t stream[72] = {};
  r.Xor(stream, stream, 72);
  EXPECT_EQ(ToHex(std::span(*sealed).first(40)), ToHex(std::span<const uint8_t>(stream + 32, 40)));
}

}  // namespace
}  // namespace tarvok::lib::crypto::detail
