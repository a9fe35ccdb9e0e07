/*
 * Holds the plain-query reader against Message::Parse, which serves as the reference. Accepted
 * queries go through ExpectSameAsParse, which decodes the same bytes again and compares each field
 * the reader fills. Other tests feed shapes the reader must turn down, and random mutations of a
 * good query look for inputs on which the two disagree.
 */
#include "lib/dns/query.h"

#include <random>

#include <gtest/gtest.h>

#include "lib/dns/message.h"
#include "lib/dns/wire_builder_test.h"

namespace tarvok::lib::dns {
namespace {

using testing::WireBuilder;

// What the general path reads from the same bytes.
void ExpectSameAsParse(const std::vector<uint8_t>& wire, const PlainQuery& q) {
  auto m = Message::Parse(wire);
  // A failed ASSERT leaves only this helper, not the test that called it; a caller that must stop
  // has to check for fatal failures itself.
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Questions().size(), 1u);
  EXPECT_EQ(m->Questions()[0], q.question);
  EXPECT_EQ(m->Id(), q.id);
  EXPECT_EQ(m->Opcode(), q.opcode);
  EXPECT_EQ(m->RecursionDesired(), q.recursion_desired);
  EXPECT_EQ(m->CheckingDisabled(), q.checking_disabled);
  EXPECT_EQ(UdpSizeLimit(*m), q.udp_limit);
}

TEST(PlainQuery, ReadsWhatTheDecoderReads) {
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
    const char* name;
    size_t limit;
  };
  Message edns = Message::NewQuery("N1.Bench.test.", kTypeAAAA, 77);
  edns.SetEdns(1232);
  // Advertises 100 bytes, below the minimum message size, so the expected limit is 512.
  Message small_edns = Message::NewQuery("example.com.", kTypeA, 78);
  small_edns.SetEdns(100);
  // The subnet option gives the OPT record data of its own, so the reader has to step over it to
  // reach the end of the message.
  Message subnet = Message::NewQuery("www.example.com.", kTypeHTTPS, 79);
  subnet.SetClientSubnet(netip::MustParsePrefix("192.0.2.0/24"), false, 4096);
  // In the root case the flags 0x2910 hold opcode 5 (0x2800 >> 11), recursion desired (0x0100) and
  // checking disabled (0x0010), so those fields are compared with values other than zero. The
  // escapes case passes the length 3 explicitly, since a string_view made from the bare literal
  // would end at its NUL byte.
  const Case cases[] = {
      {"plain", *Message::NewQuery("example.com.", kTypeA, 0x1234).Pack(), "example.com.", 512},
      {"edns, case kept", *edns.Pack(), "N1.Bench.test.", 1232},
      {"edns below 512", *small_edns.Pack(), "example.com.", 512},
      {"edns option", *subnet.Pack(), "www.example.com.", 4096},
      {"root", WireBuilder().Header(5, 0x2910, 1, 0, 0, 0).Name({}).Question(kTypeNS, 3).Bytes(),
       ".", 512},
      {"escapes",
       WireBuilder()
           .Header(6, 0, 1, 0, 0, 0)
           .Name({"a.b", std::string_view("c\0 ", 3)})
           .Question(16)
           .Bytes(),
       "a\\.b.c\\000\\ .", 512},
  };
  // One object serves all the cases, so a name or limit left over from the case before would show
  // up as a mismatch.
  PlainQuery q;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ReadPlainQuery(c.wire, q));
    EXPECT_EQ(q.question.name, c.name);
    EXPECT_EQ(q.udp_limit, c.limit);
    ExpectSameAsParse(c.wire, q);
  }
}

TEST(PlainQuery, LeavesEveryOtherShapeToTheDecoder) {
  // Appends an OPT record: a zero byte for the root owner, then type, payload size 1232, TTL 0 and
  // no data. Nesting the call gives two of them.
  const auto opt = [](WireBuilder w) { return w.U8(0).Rr(kTypeOPT, 1232, 0, {}); };
  // Each case breaks one condition of the reader. Where a header count alone is enough to refuse,
  // the records need not follow: the authority case announces one and has none. "OPT data cut"
  // announces 4 data bytes and carries 2.
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"short header", {0, 1, 0, 0, 0, 1}},
      {"no question", WireBuilder().Header(1, 0, 0, 0, 0, 0).Bytes()},
      {"two questions", WireBuilder()
                            .Header(1, 0, 2, 0, 0, 0)
                            .Name({"a"})
                            .Question(1)
                            .Name({"b"})
                            .Question(1)
                            .Bytes()},
      {"an answer", WireBuilder()
                        .Header(1, 0, 1, 1, 0, 0)
                        .Name({"a"})
                        .Question(1)
                        .Name({"a"})
                        .Rr(1, 1, 5, {1, 2, 3, 4})
                        .Bytes()},
      {"authority", WireBuilder().Header(1, 0, 1, 0, 1, 0).Name({"a"}).Question(1).Bytes()},
      {"two additional",
       opt(opt(WireBuilder().Header(1, 0, 1, 0, 0, 2).Name({"a"}).Question(1))).Bytes()},
      {"additional not OPT", WireBuilder()
                                 .Header(1, 0, 1, 0, 0, 1)
                                 .Name({"a"})
                                 .Question(1)
                                 .U8(0)
                                 .Rr(1, 1, 5, {1, 2, 3, 4})
                                 .Bytes()},
      {"OPT not at the root", WireBuilder()
                                  .Header(1, 0, 1, 0, 0, 1)
                                  .Name({"a"})
                                  .Question(1)
                                  .Name({"a"})
                                  .Rr(kTypeOPT, 1232, 0, {})
                                  .Bytes()},
      {"OPT data cut", WireBuilder()
                           .Header(1, 0, 1, 0, 0, 1)
                           .Name({"a"})
                           .Question(1)
                           .U8(0)
                           .U16(kTypeOPT)
                           .U16(512)
                           .U32(0)
                           .U16(4)
                           .U16(1)
                           .Bytes()},
      {"compressed name",
       WireBuilder().Header(1, 0, 1, 0, 0, 0).NamePtr({"a"}, 12).Question(1).Bytes()},
      {"name runs out", WireBuilder().Header(1, 0, 1, 0, 0, 0).Raw({3, 'a', 'b'}).Bytes()},
      {"question cut", WireBuilder().Header(1, 0, 1, 0, 0, 0).Name({"a"}).U16(1).Bytes()},
      {"bytes after", WireBuilder().Header(1, 0, 1, 0, 0, 0).Name({"a"}).Question(1).U8(0).Bytes()},
  };
  PlainQuery q;
  // Only the return value is checked, since a refused query may leave q partly filled.
  for (const auto& [what, wire] : cases) EXPECT_FALSE(ReadPlainQuery(wire, q)) << what;

  // Long names stay with the decoder, which owns the 255-byte bound.
  const std::string label(63, 'x');
  // Three labels of 63 bytes and one of 61 take 3*64 + 62 + 1 = 255 bytes, the longest name
  // allowed on the wire, yet more than the reader takes on.
  auto longest = WireBuilder()
                     .Header(1, 0, 1, 0, 0, 0)
                     .Name({label, label, label, std::string_view(label).substr(0, 61)})
                     .Question(1)
                     .Bytes();
  EXPECT_FALSE(ReadPlainQuery(longest, q));
  // 3*64 + 1 = 193 bytes, under the reader's own bound.
  auto fits =
      WireBuilder().Header(1, 0, 1, 0, 0, 0).Name({label, label, label}).Question(1).Bytes();
  ASSERT_TRUE(ReadPlainQuery(fits, q));
  ExpectSameAsParse(fits, q);
}

// Mutations of accepted queries: every one the reader still accepts must
// decode to the same fields.
TEST(PlainQuery, MutatedQueriesAgreeWithTheDecoder) {
  Message seed = Message::NewQuery("www.example.com.", kTypeA, 9);
  seed.SetClientSubnet(netip::MustParsePrefix("192.0.2.0/24"), false, 1232);
  const std::vector<uint8_t> base = *seed.Pack();
  // The fixed seed makes each run try the same mutations, so the index printed on a failure can be
  // reproduced.
  std::mt19937 rng(7);
  PlainQuery q;
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    auto wire = base;
    // One to three bytes are overwritten, possibly at the same place or with the value already
    // there. About one message in eight is then cut to a shorter length, which may be zero.
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) wire[rng() % wire.size()] = static_cast<uint8_t>(rng());
    if (rng() % 8 == 0) wire.resize(rng() % wire.size());
    if (!ReadPlainQuery(wire, q)) continue;
    ++accepted;
    // Stops at the first fatal failure in the helper, where a plain call would carry on with the
    // next mutation.
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsParse(wire, q)) << i;
  }
  // Without this the test would also pass if the reader refused every mutation and nothing was
  // compared.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace tarvok::lib::dns
