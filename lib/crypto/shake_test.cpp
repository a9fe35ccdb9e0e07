#include "lib/crypto/shake.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Hex;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// FIPS 202 example values (the NIST SHA-3 examples and their long forms).
TEST(Shake, MatchesPublishedOutputs) {
  struct Case {
    Shake::Strength strength;
    std::vector<uint8_t> message;
    std::string prefix;
  } cases[] = {
      {Shake::Strength::k128, {}, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {Shake::Strength::k128, Bytes("abc"), "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8"},
      {Shake::Strength::k256, {}, "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"},
      // 200 bytes of 0xa3, longer than one 168-byte block of input.
      {Shake::Strength::k128, std::vector<uint8_t>(200, 0xa3),
       "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"},
  };
  for (const auto& c : cases) {
    Shake s(c.strength);
    s.Update(c.message);
    std::vector<uint8_t> out(32);
    s.Read(out);
    EXPECT_EQ(out, Hex(c.prefix)) << c.prefix;
  }
}

TEST(Shake, ReadsInPiecesContinueOneStream) {
  // 500 bytes crosses two squeeze blocks; reading it two bytes at a time
  // gives what one read gives.
  std::vector<uint8_t> whole(500);
  Shake128(Bytes("abc"), whole);
  Shake s;
  s.Update(Bytes("ab"));
  s.Update(Bytes("c"));
  std::vector<uint8_t> pieces;
  for (int i = 0; i < 250; ++i) {
    uint16_t v = s.Next16();
    pieces.push_back(static_cast<uint8_t>(v >> 8));
    pieces.push_back(static_cast<uint8_t>(v));
  }
  EXPECT_EQ(pieces, whole);
}

TEST(Shake, UpdateAfterReadIsRefused) {
  Shake s;
  uint8_t b[1];
  s.Read(b);
  EXPECT_THROW(s.Update(b), std::logic_error);
}

}  // namespace
}  // namespace tarvok::lib::crypto
