/*
 * Tests in-place edits of packed messages against the decoded Message as a reference.
 * CompressedReply supplies a message with chained pointers and an OPT record; the tests copy it,
 * edit or damage the copy, and compare TTLs or raw bytes. The one-shot functions and the layout
 * members must give identical bytes, and refused input must stay as it was.
 */
#include "lib/dns/wire.h"

#include <gtest/gtest.h>

#include "lib/dns/message.h"
#include "lib/dns/wire_builder_test.h"

namespace tarvok::lib::dns {
namespace {

using netip::MustParseAddr;
using testing::WireBuilder;

std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

// Compressed names in every section, data holding pointers, and an OPT
// record whose TTL field carries the DO bit and extended rcode.
std::vector<uint8_t> CompressedReply() {
  // The offsets follow from the sizes: the header takes 12 bytes, "WWW" starts at 12, "example" at
  // 16, and the question ends at 33. Inserting or resizing anything early moves the pointer
  // targets and the positions used by the malformed cases.
  WireBuilder w;
  w.Header(0x0102, 0x8180, 1, 3, 1, 3);
  w.Name({"WWW", "example", "org"}).Question(kTypeA);            // 12
  w.Ptr(12).Rr(kTypeCNAME, kClassIN, 600, Bytes({3, 'c', 'd', 'n', 0xc0, 16}));
  // The CNAME data just written is six bytes long, so this is the offset of its "cdn" label, 51 -
  // 6 = 45. That name itself ends in a pointer to 16, so the owners below need two jumps.
  const uint16_t cdn = static_cast<uint16_t>(w.Size() - 6);
  w.Ptr(cdn).Rr(kTypeA, kClassIN, 60, Bytes({192, 0, 2, 1}));
  w.Ptr(cdn).Rr(kTypeA, kClassIN, 300, Bytes({192, 0, 2, 2}));
  w.Ptr(16).Rr(kTypeNS, kClassIN, 3600, Bytes({2, 'n', 's', 0xc0, 16}));
  // Same idea for the five bytes of NS data: 100 - 5 = 95.
  const uint16_t ns = static_cast<uint16_t>(w.Size() - 5);
  w.Ptr(ns).Rr(kTypeA, kClassIN, 7200, Bytes({192, 0, 2, 53}));
  w.U8(0).Rr(kTypeOPT, 1232, 0x02008000, {});
  w.NamePtr({"x"}, ns).Rr(kTypeAAAA, kClassIN, 900,
                          Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  return w.Bytes();
}

// Lists the TTLs in section order, with the OPT field among them, so a changed OPT shows up in the
// comparison.
std::vector<uint32_t> Ttls(std::span<const uint8_t> wire) {
  auto m = Message::Parse(wire);
  EXPECT_TRUE(m) << m.error().Message();
  std::vector<uint32_t> out;
  if (!m) return out;
  for (const auto* s : {&m->Answer(), &m->Authority(), &m->Additional()}) {
    for (const Record& r : *s) out.push_back(r.ttl);
  }
  return out;
}

TEST(Wire, TtlRewriteMatchesTheMessageRules) {
  const auto original = CompressedReply();
  auto parsed = Message::Parse(original);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto layout = WireLayout::Scan(original);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->Records().size(), 7u);
  EXPECT_EQ(layout->End(), original.size());
  EXPECT_EQ(WireMinTtl(original).value(), 60u);
  EXPECT_EQ(layout->MinTtl(original), 60u);

  // The section minimums are 60, 3600 and 900. The values try 0, both sides of 60, one between 900
  // and 3600, and two above all three minimums, where nothing may change.
  for (uint32_t remaining : {0u, 1u, 30u, 59u, 60u, 1000u, 5000u, 100000u}) {
    Message expected = *parsed;
    expected.AgeTtl(remaining);
    std::vector<uint32_t> want;
    for (const auto* s : {&expected.Answer(), &expected.Authority(), &expected.Additional()}) {
      for (const Record& r : *s) want.push_back(r.ttl);
    }

    auto one_shot = original;
    ASSERT_TRUE(AgeWireTtl(one_shot, remaining));
    EXPECT_EQ(Ttls(one_shot), want) << remaining;
    auto with_layout = original;
    layout->AgeTtl(with_layout, remaining);
    EXPECT_EQ(with_layout, one_shot) << remaining;
    // Only TTL bytes change: every name and pointer stays as it was.
    for (size_t i = 0; i < original.size(); ++i) {
      bool in_ttl = false;
      // The four bytes at ttl_at are the only ones allowed to differ.
      for (const auto& rr : layout->Records()) in_ttl |= i >= rr.ttl_at && i < rr.ttl_at + 4;
      if (!in_ttl) {
        ASSERT_EQ(one_shot[i], original[i]) << "byte " << i;
      }
    }
  }
  // Spelled out for one case: answer (600, 60, 300) min 60, authority 3600,
  // additional (7200, OPT, 900) min 900; 30 seconds left.
  auto aged = original;
  ASSERT_TRUE(AgeWireTtl(aged, 30));
  // The cuts are 30, 3570 and 870, so 7200 becomes 6330 while the smallest TTL of each section
  // becomes 30.
  EXPECT_EQ(Ttls(aged), (std::vector<uint32_t>{570, 30, 270, 30, 6330, 0x02008000, 30}));

  auto expired = original;
  ASSERT_TRUE(SetWireTtl(expired, 1));
  EXPECT_EQ(Ttls(expired), (std::vector<uint32_t>{1, 1, 1, 1, 1, 0x02008000, 1}));
  auto expired2 = original;
  layout->SetTtl(expired2, 1);
  EXPECT_EQ(expired2, expired);
}

TEST(Wire, IdAndFlags) {
  auto wire = CompressedReply();
  ASSERT_TRUE(SetWireId(wire, 0xabcd));
  // The recursion available bit was set in the original flags and is left out here, so the check
  // below shows that the word is replaced and not merged.
  ASSERT_TRUE(SetWireFlags(wire, kFlagResponse | kFlagRecursionDesired | kFlagCheckingDisabled));
  auto h = ReadWireHeader(wire);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, 0xabcd);
  EXPECT_EQ(h->qdcount, 1);
  EXPECT_EQ(h->ancount, 3);
  EXPECT_EQ(h->nscount, 1);
  EXPECT_EQ(h->arcount, 3);
  auto m = Message::Parse(wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Id(), 0xabcd);
  EXPECT_TRUE(m->CheckingDisabled());
  EXPECT_FALSE(m->RecursionAvailable());

  // One byte short of a header.
  std::vector<uint8_t> short_wire(11);
  EXPECT_FALSE(ReadWireHeader(short_wire));
  EXPECT_FALSE(SetWireId(short_wire, 1));
  EXPECT_EQ(short_wire, std::vector<uint8_t>(11));
}

TEST(Wire, ManyRecordsTakeTheSecondWalk) {
  // More records than the one-shot functions keep offsets for.
  Message m = Message::NewQuery("many.example.", kTypeA, 3);
  // 700 records exceed the 512 slots. Their TTLs run from 100 to 149, so ageing to 40 takes 60 off
  // and leaves 40 to 89.
  for (int i = 0; i < 700; ++i) {
    m.Answer().push_back(Record::A("many.example.", 100 + i % 50,
                                   netip::Addr::From4({10, 0, static_cast<uint8_t>(i >> 8),
                                                       static_cast<uint8_t>(i)}))
                             .value());
  }
  auto wire = m.Pack().value();
  ASSERT_TRUE(AgeWireTtl(wire, 40));
  Message expected = m;
  expected.AgeTtl(40);
  auto back = Message::Parse(wire).value();
  EXPECT_EQ(back.Answer(), expected.Answer());
  ASSERT_TRUE(SetWireTtl(wire, 1));
  back = Message::Parse(wire).value();
  for (const auto& r : back.Answer()) ASSERT_EQ(r.ttl, 1u);
}

TEST(Wire, RefusesMalformedBytesAndLeavesThemAlone) {
  std::vector<std::vector<uint8_t>> cases;
  const auto good = CompressedReply();
  cases.push_back({});
  cases.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 11));
  // The good message has 157 bytes. Dropping 1 shortens the last record's data, dropping 17 cuts
  // its length field in half, and 40 ends inside the first answer's TTL.
  for (size_t cut : {good.size() - 1, good.size() - 17, size_t{40}}) {
    cases.push_back(std::vector<uint8_t>(good.begin(), good.begin() + cut));
  }
  {
    auto loop = good;
    // Header 12 and question 21 bytes: the first answer's owner pointer
    // stands at 33; make it point at itself.
    ASSERT_EQ(loop[33], 0xc0);
    loop[34] = 33;
    cases.push_back(loop);
  }
  {
    WireBuilder w;
    // The pointer at 14 leads back to the label at 12 that precedes it. The first jump is allowed
    // because 12 is below 14; the second is refused because it does not go lower.
    w.Header(1, 0, 0, 1, 0, 0).NamePtr({"a"}, 12).Rr(kTypeA, kClassIN, 5, Bytes({1, 2, 3, 4}));
    cases.push_back(w.Bytes());
  }
  for (auto& wire : cases) {
    const auto before = wire;
    EXPECT_FALSE(WireLayout::Scan(wire)) << wire.size();
    EXPECT_FALSE(WireMinTtl(wire)) << wire.size();
    EXPECT_FALSE(AgeWireTtl(wire, 1)) << wire.size();
    EXPECT_FALSE(SetWireTtl(wire, 1)) << wire.size();
    // Comparing after all four calls shows that the two writing functions left the bytes alone
    // when they failed.
    EXPECT_EQ(wire, before);
  }
}

}  // namespace
}  // namespace tarvok::lib::dns
