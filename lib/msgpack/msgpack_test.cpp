/*
 * Checks the codec from both directions: Writer output is compared with exact hex, and Reader is
 * run over bytes from Writer as well as hand-made malformed ones. The failure cases also look at
 * the offset or read again, since a rejected read has to leave the reader where it was. Reader
 * only views its input, so each byte string is kept in a named variable or a live Writer for as
 * long as it is read.
 */
#include "lib/msgpack/msgpack.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarvok::lib::msgpack {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Takes ints so that values above 7f can be listed without casts; push_back keeps zero bytes,
// which a C string would end at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(MsgpackWriter, ShortestForms) {
  struct Case {
    std::function<void(Writer&)> write;
    std::string hex;
  };
  // One length on each side of the limit for a length held in the tag.
  const std::string s31(31, 'a'), s32(32, 'a');
  const Case cases[] = {
      {[](Writer& w) { w.Nil(); }, "c0"},
      {[](Writer& w) { w.Bool(true); }, "c3"},
      {[](Writer& w) { w.Int(0); }, "00"},
      {[](Writer& w) { w.Int(127); }, "7f"},
      {[](Writer& w) { w.Int(128); }, "cc80"},
      {[](Writer& w) { w.Int(65536); }, "ce00010000"},
      {[](Writer& w) { w.Int(-32); }, "e0"},
      {[](Writer& w) { w.Int(-33); }, "d0df"},
      {[](Writer& w) { w.Int(INT64_MIN); }, "d38000000000000000"},
      {[](Writer& w) { w.Uint(UINT64_MAX); }, "cfffffffffffffffff"},
      {[&](Writer& w) { w.Str(s31); }, "bf" + Hex(s31)},
      {[&](Writer& w) { w.Str(s32); }, "d920" + Hex(s32)},
      {[](Writer& w) { w.Str(""); }, "a0"},
      {[](Writer& w) { w.Bin(std::vector<uint8_t>{1, 2}); }, "c4020102"},
      {[](Writer& w) { w.MapHeader(3); }, "83"},
      {[](Writer& w) { w.MapHeader(16); }, "de0010"},
      {[](Writer& w) { w.ArrayHeader(15); }, "9f"},
      // The three timestamp forms.
      {[](Writer& w) { w.Time({1, 0}); }, "d6ff00000001"},
      {[](Writer& w) { w.Time({1, 1}); }, "d7ff0000000400000001"},
      {[](Writer& w) { w.Time({int64_t{1} << 34, 0}); }, "c70cff000000000000000400000000"},
      {[](Writer& w) { w.Time({-1, 500}); }, "c70cff000001f4ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    // A fresh Writer for each case, because output accumulates until it is taken.
    Writer w;
    c.write(w);
    EXPECT_EQ(Hex(w.Bytes()), c.hex);
  }
}

TEST(MsgpackReader, RoundTripsEveryKind) {
  Writer w;
  w.MapHeader(5);
  w.Str("Hash");
  std::vector<uint8_t> digest(16, 0xab);
  w.Bin(digest);
  w.Str("n");
  // Below INT16_MIN, so this goes through the four-byte signed form and its sign extension.
  w.Int(-70000);
  w.Str("u");
  w.Uint(1ull << 40);
  w.Str("t");
  // Non-zero nanoseconds with seconds under 2^34 select the eight-byte form.
  Timestamp ts{1700000000, 123456789};
  w.Time(ts);
  w.Str("b");
  w.Bool(false);
  Reader r(w.Bytes());
  EXPECT_EQ(*r.ReadMapHeader(), 5u);
  EXPECT_EQ(*r.ReadStr(), "Hash");
  EXPECT_EQ(*r.ReadBin(), digest);
  EXPECT_EQ(*r.ReadStr(), "n");
  EXPECT_EQ(*r.ReadInt(), -70000);
  EXPECT_EQ(*r.ReadStr(), "u");
  EXPECT_EQ(*r.ReadUint(), 1ull << 40);
  EXPECT_EQ(*r.ReadStr(), "t");
  EXPECT_EQ(*r.ReadTime(), ts);
  EXPECT_EQ(*r.ReadStr(), "b");
  EXPECT_EQ(*r.ReadBool(), false);
  EXPECT_TRUE(r.AtEnd());
}

TEST(MsgpackReader, TimePointConversionKeepsNanoseconds) {
  // This is -2.99975 s, so the seconds must round down to -3 with 250000 ns left over; plain
  // truncation would give -2 and a negative remainder.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(-3)) +
           std::chrono::microseconds(250);
  auto ts = Timestamp::FromTimePoint(t);
  EXPECT_EQ(ts.seconds, -3);
  EXPECT_EQ(ts.nanoseconds, 250000u);
  EXPECT_EQ(ts.ToTimePoint(), t);
}

TEST(MsgpackReader, RejectsWithoutConsuming) {
  const std::string r_bytes = Bytes({0xa3, 'a', 'b'});
  Reader r(r_bytes);  // str of 3, only 2 bytes there
  auto s = r.ReadStr();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "msgpack: short data");
  EXPECT_EQ(r.Offset(), 0u);

  const std::string k_bytes = Bytes({0x01});
  Reader k(k_bytes);
  auto b = k.ReadBin();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "msgpack: expected bin, found int");
  // The same reader still yields the integer, which shows that the mismatch did not move it.
  EXPECT_EQ(*k.ReadInt(), 1);

  const std::string bad_bytes = Bytes({0xc1});
  Reader bad(bad_bytes);
  EXPECT_FALSE(bad.Skip());
  // ff is the one-byte form of -1.
  const std::string neg_bytes = Bytes({0xff});
  Reader neg(neg_bytes);
  EXPECT_FALSE(neg.ReadUint());
  const std::string big_bytes = Bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  Reader big(big_bytes);
  EXPECT_FALSE(big.ReadInt());
  // A well-formed extension of the length a timestamp may have, so only its type, 5, can be the
  // reason for refusal.
  const std::string other_ext_bytes = Bytes({0xd6, 0x05, 0, 0, 0, 1});
  Reader other_ext(other_ext_bytes);
  EXPECT_FALSE(other_ext.ReadTime());
}

TEST(MsgpackReader, SkipsNestedValuesAndRefusesImpossibleCounts) {
  Writer w;
  w.ArrayHeader(2);
  w.MapHeader(1);
  w.Str("k");
  w.ArrayHeader(1);
  // 300 bytes force the two-byte length form inside the nested containers.
  w.Bin(std::vector<uint8_t>(300, 1));
  w.Time({5, 5});
  w.Str("after");
  Reader r(w.Bytes());
  ASSERT_TRUE(r.Skip());
  // Reading this string shows that Skip stopped exactly at the end of the outer array.
  EXPECT_EQ(*r.ReadStr(), "after");

  // A map that claims 2^32-1 pairs in five bytes.
  const std::string hostile_bytes = Bytes({0xdf, 0xff, 0xff, 0xff, 0xff});
  // After the header Skip owes 8589934590 values with no bytes left, so it fails at once instead
  // of looping.
  Reader hostile(hostile_bytes);
  EXPECT_FALSE(hostile.Skip());
  EXPECT_EQ(hostile.Offset(), 0u);
}

}  // namespace
}  // namespace tarvok::lib::msgpack
