#include "transport/hysteria/obfs/obfs.h"

#include <gtest/gtest.h>

#include "lib/crypto/hash.h"

namespace tarvok::transport::hysteria::obfs {
namespace {

std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(XPlus, RoundTripAddsSixteenFreshBytes) {
  XPlusObfuscator o(Text("secret"));
  std::vector<uint8_t> in(100);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> a(200), b(200), plain(200);
  ASSERT_EQ(o.Obfuscate(in, a), 116u);
  ASSERT_EQ(o.Obfuscate(in, b), 116u);
  EXPECT_NE(std::vector(a.begin(), a.begin() + 16), std::vector(b.begin(), b.begin() + 16));
  ASSERT_EQ(o.Deobfuscate(std::span(a).first(116), plain), 100u);
  EXPECT_EQ(std::vector(plain.begin(), plain.begin() + 100), in);
  // A wrong key gives other bytes of the same length.
  XPlusObfuscator other(Text("secreT"));
  ASSERT_EQ(other.Deobfuscate(std::span(a).first(116), plain), 100u);
  EXPECT_NE(std::vector(plain.begin(), plain.begin() + 100), in);
}

TEST(XPlus, KeyStreamIsSha256OfKeyAndSalt) {
  XPlusObfuscator o(Text("k"));
  std::array<uint8_t, 16> salt{};
  for (uint8_t i = 0; i < 16; ++i) salt[i] = i;
  std::vector<uint8_t> zeros(40), out(56);
  // Zeros XORed with the pad are the pad itself, so out shows it after the 16 salt bytes. Of the
  // 40 payload bytes the last 8, from offset 48, repeat the pad's start, because it is 32 bytes
  // long.
  ASSERT_EQ(o.ObfuscateWithSalt(salt, zeros, out), 56u);
  std::vector<uint8_t> seed = Text("k");
  seed.insert(seed.end(), salt.begin(), salt.end());
  const auto d = lib::crypto::Sha256(seed);
  EXPECT_EQ(Hex(std::span(out).subspan(16, 32)), Hex(d));
  EXPECT_EQ(Hex(std::span(out).subspan(48, 8)), Hex(std::span(d).first(8)));
}

TEST(Obfuscators, RefuseShortOrUnfittingInput) {
  XPlusObfuscator x(Text("k"));
  SalamanderObfuscator s(Text("k"));
  DummyObfuscator d;
  std::vector<uint8_t> buf(64), small(4);
  // The salted rows stand on both sides of the limit: a salt alone gives 0, and one byte more
  // gives a payload of 1.
  struct Case {
    const Obfuscator* o;
    size_t in_len;
    size_t out_len;
    size_t want;
  } cases[] = {
      {&x, 16, 64, 0},  // salt only: nothing to skip to
      {&x, 17, 64, 1},
      {&x, 40, 4, 0},   // output too small
      {&s, 8, 64, 0},
      {&s, 9, 64, 1},
      {&s, 40, 4, 0},
      {&d, 8, 4, 0},
      {&d, 4, 64, 4},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> in(c.in_len, 7), out(c.out_len);
    EXPECT_EQ(c.o->Deobfuscate(in, out), c.want) << c.in_len << "/" << c.out_len;
  }
  // Obfuscating into too little room gives nothing (never a cut datagram).
  EXPECT_EQ(x.Obfuscate(buf, small), 0u);
  EXPECT_EQ(s.Obfuscate(buf, small), 0u);
}

TEST(Salamander, PublishedVectorAndRoundTrips) {
  SalamanderObfuscator o(Text("test-psk"));
  const std::array<uint8_t, 8> salt{0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<uint8_t> zeros(40), out(48);
  ASSERT_EQ(o.ObfuscateWithSalt(salt, zeros, out), 48u);
  // Zeros again expose the pad: 8 bytes of salt, 32 of pad, then the pad's first 8 once more, 48
  // in all.
  EXPECT_EQ(Hex(out),
            "0001020304050607"
            "fc916f79908c6dc3757f0ec4f10922b7aabee2ec8a62b4820d2f5ad673c2046a"
            "fc916f79908c6dc3");
  // Lengths up to 100 cross the end of the 32-byte pad after 32, 64 and 96 bytes, and wire has
  // just len + 8 bytes, so an exact fit must be accepted.
  for (size_t len = 0; len <= 100; ++len) {
    std::vector<uint8_t> in(len), wire(len + 8), back(len + 8);
    for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(i * 7 + len);
    ASSERT_EQ(o.Obfuscate(in, wire), len + 8);
    if (len == 0) {
      EXPECT_EQ(o.Deobfuscate(wire, back), 0u);  // 8 bytes: not a packet
      continue;
    }
    ASSERT_EQ(o.Deobfuscate(wire, back), len);
    EXPECT_EQ(std::vector(back.begin(), back.begin() + len), in);
  }
}

TEST(WeChatHeader, CounterAndFixedBytes) {
  std::array<uint8_t, kWeChatHeaderLen> a, b;
  WriteWeChatHeader(0x0102fffe, a);
  // The next counter value changes only the last of the four counter bytes, from fe to ff; the
  // bytes around them stay fixed.
  WriteWeChatHeader(0x0102ffff, b);
  EXPECT_EQ(Hex(a), "a1080102fffe00101118302230");
  EXPECT_EQ(Hex(b), "a1080102ffff00101118302230");
}

TEST(ParsePorts, Table) {
  // err is null where the text must parse; otherwise it is the exact message expected, and want is
  // not looked at.
  struct Case {
    const char* text;
    std::vector<uint16_t> want;
    const char* err;
  } cases[] = {
      {"1000,2000-2002", {1000, 2000, 2001, 2002}, nullptr},
      {"2002-2000", {2000, 2001, 2002}, nullptr},
      {"443", {443}, nullptr},
      {"5,5", {5, 5}, nullptr},
      {"0-1", {0, 1}, nullptr},
      {"65535", {65535}, nullptr},
      {"1000, 2000", {}, "invalid port"},
      {"", {}, "invalid port"},
      {"1000,", {}, "invalid port"},
      {"65536", {}, "invalid port"},
      {"+1", {}, "invalid port"},
      {"abc", {}, "invalid port"},
      {"1-2-3", {}, "invalid port range"},
      {"1-", {}, "invalid port range"},
      {"-5", {}, "invalid port range"},
      {"1-70000", {}, "invalid port range"},
  };
  for (const auto& c : cases) {
    auto got = ParsePorts(c.text);
    if (c.err) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error is not called on a
      // good result.
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarvok::transport::hysteria::obfs
