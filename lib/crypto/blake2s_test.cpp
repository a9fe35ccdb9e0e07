#include "lib/crypto/blake2s.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Bytes;
using testing::ToHex;

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// Expected values: RFC 7693 appendix B ("abc"), the reference keyed
// known-answer list (key 00..1f), and Python's hashlib.blake2s / hmac.
TEST(Blake2s, Digests) {
  EXPECT_EQ(ToHex(Blake2s(Bytes("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(ToHex(Blake2s(std::vector<uint8_t>(1000))),
            "37e9dd47498579c5343fd282c13c62ea824cdfc9b0f4f747a41347414640f62c");
  // Two parts hash as their concatenation, across the block boundary too.
  auto whole = Counting(100);
  EXPECT_EQ(Blake2s(std::span(whole).first(63), std::span(whole).subspan(63)), Blake2s(whole));
}

TEST(Blake2s, Keyed) {
  auto key = Counting(32);
  struct Case {
    std::vector<uint8_t> key, data;
    size_t out;
    const char* hex;
  } cases[] = {
      {key, {}, 32, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {key, Counting(255), 32, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
      // The output length enters the parameter block: not a truncation.
      {std::vector<uint8_t>(32, 'k'), Bytes("hello"), 16, "1c58b50d7347bf4effbdf24df827a767"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.out);
    Blake2sKeyed(c.key, c.data, out);
    EXPECT_EQ(ToHex(out), c.hex);
  }
  std::vector<uint8_t> out(16);
  EXPECT_THROW(Blake2sKeyed({}, {}, out), std::length_error);
  EXPECT_THROW(Blake2sKeyed(Counting(33), {}, out), std::length_error);
  std::vector<uint8_t> big(33);
  EXPECT_THROW(Blake2sKeyed(key, {}, big), std::length_error);
}

TEST(Blake2s, Hmac) {
  EXPECT_EQ(ToHex(HmacBlake2s(Bytes("key"), Bytes("The quick brown fox"))),
            "8717096fc5e7ac53d11d990acd4380c9ddd7bd8da5d8b5bc29855e6c98a866a4");
  // A key longer than the block is hashed first.
  EXPECT_EQ(ToHex(HmacBlake2s(std::vector<uint8_t>(100, 'k'), {})),
            "7f7edc0fafb7f1209dcfcac6a608318cc8fb329dafea8601c52c4495215249d0");
}

}  // namespace
}  // namespace tarvok::lib::crypto
