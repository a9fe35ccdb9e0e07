/*
 * Tests how a DNS message is parsed, built, edited, truncated, aged and packed. Inputs are laid
 * out byte by byte with WireBuilder, assembled through the Message setters, or made by ldns from
 * presentation text. They then go through Parse and Pack and are compared field by field or as
 * whole messages. SampleReply and ManyAnswers build a fresh value on each call, so the tests share
 * no state. Whole-message equality depends on record order, so where an OPT record is not last,
 * the expected message must be reordered before it is compared with repacked output.
 */
#include "lib/dns/message.h"

#include <ostream>

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include "lib/dns/wire_builder_test.h"

namespace tarvok::lib::dns {

// Readable failure output: one record per line.
void PrintTo(const Message& m, std::ostream* os) {
  *os << "id=" << m.Id() << " rcode=" << m.Rcode() << " tc=" << m.Truncated() << "\n";
  for (const auto& q : m.Questions()) *os << "  ? " << q.String() << "\n";
  // Sections print in wire order, and each one ends with a divider even when it is empty, so a
  // record that landed in the wrong section shows up in the failure text.
  for (const auto* s : {&m.Answer(), &m.Authority(), &m.Additional()}) {
    for (const auto& r : *s) *os << "  " << r.String() << "\n";
    *os << "  --\n";
  }
}
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the
// namespace of Message and Record; moved into the unnamed namespace below, they would no longer be
// found.
void PrintTo(const Record& r, std::ostream* os) { *os << r.String(); }

namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;
using testing::WireBuilder;

// Taking ints lets characters, hex values and offsets mix in one list without narrowing errors;
// the iterator pair then converts each one to a byte. Values must stay within 0 to 255, because a
// larger one would lose its upper bits silently.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

// A reply that uses compression in owners and in record data, with an OPT
// record in the middle of the additional section:
//   Example.com. A
//   Example.com. 60 CNAME www.Example.com.
//   www.Example.com. 300 A 192.0.2.1
//   com. 3600 SOA ns.Example.com. admin.Example.com. 1 2 3 4 5
//   . OPT udp 4096, extended rcode 1, DO, client subnet 192.0.2.0/24
//   ns.Example.com. 120 A 192.0.2.53
std::vector<uint8_t> SampleReply() {
  WireBuilder w;
  w.Header(0x1234, 0x8180, 1, 2, 1, 2);
  // The header takes 12 bytes, so qname is 12. The hand-written pointers below put it in a single
  // byte after 0xc0, which works only for offsets under 256.
  const uint16_t qname = static_cast<uint16_t>(w.Size());
  w.Name({"Example", "com"}).Question(kTypeA);
  // Skips the length byte and seven letters of the first label: 12 + 8 = 20, where the label "com"
  // begins.
  const uint16_t com = qname + 8;
  w.Ptr(qname);
  // The owner pointer is already written, so type, class, TTL and length (2 + 2 + 4 + 2 bytes)
  // still come before the record data. Here that gives 31 + 10 = 41, the "www" label inside the
  // CNAME data. It has to be computed before Rr moves the end of the buffer.
  const uint16_t www = static_cast<uint16_t>(w.Size() + 10);
  w.Rr(kTypeCNAME, kClassIN, 60, Bytes({3, 'w', 'w', 'w', 0xc0, qname}));
  w.Ptr(www).Rr(kTypeA, kClassIN, 300, Bytes({192, 0, 2, 1}));
  w.Ptr(com);
  // Same sum as for www: 65 + 10 = 75, the "ns" label that opens the SOA data. The last record
  // uses it as its owner.
  const uint16_t ns = static_cast<uint16_t>(w.Size() + 10);
  std::vector<uint8_t> soa = Bytes({2, 'n', 's', 0xc0, qname, 5, 'a', 'd', 'm', 'i', 'n', 0xc0,
                                    qname});
  // Five 32-bit big-endian numbers follow the two names. They all differ, so a parser that mixed
  // up two fields would be caught.
  for (int v = 1; v <= 5; ++v) soa.insert(soa.end(), {0, 0, 0, static_cast<uint8_t>(v)});
  w.Rr(kTypeSOA, kClassIN, 3600, soa);
  // The zero byte is the root owner. OPT reuses the class for the UDP size and the TTL for flags:
  // 0x01008000 holds extended rcode 1 in its top byte and DO in bit 0x8000. The data is option 8
  // with length 7: family 1, source length 24, scope 0 and three address bytes.
  w.U8(0).Rr(kTypeOPT, 4096, 0x01008000, Bytes({0, 8, 0, 7, 0, 1, 24, 0, 192, 0, 2}));
  w.Ptr(ns).Rr(kTypeA, kClassIN, 120, Bytes({192, 0, 2, 53}));
  return w.Bytes();
}

TEST(Message, ParsesCompressedReply) {
  auto m = Message::Parse(SampleReply());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Id(), 0x1234);
  // The flag word 0x8180 is QR 0x8000 plus RD 0x0100 plus RA 0x0080, which leaves the opcode and
  // the header rcode at zero.
  EXPECT_TRUE(m->Response());
  EXPECT_TRUE(m->RecursionDesired());
  EXPECT_TRUE(m->RecursionAvailable());
  EXPECT_FALSE(m->Truncated());
  EXPECT_EQ(m->Opcode(), kOpcodeQuery);
  // Header rcode 0, extended rcode 1 in the OPT record.
  EXPECT_EQ(m->Rcode(), 16);

  ASSERT_EQ(m->Questions().size(), 1u);
  EXPECT_EQ(m->Questions()[0], (Question{"Example.com.", kTypeA, kClassIN}));
  ASSERT_EQ(m->Answer().size(), 2u);
  EXPECT_EQ(m->Answer()[0].name, "Example.com.");
  // The data on the wire is one label and a pointer, so getting the full name back shows that
  // pointers inside record data are expanded too.
  EXPECT_EQ(m->Answer()[0].Target(), "www.Example.com.");
  EXPECT_EQ(m->Answer()[1].name, "www.Example.com.");
  EXPECT_EQ(m->Answer()[1].ttl, 300u);
  EXPECT_EQ(m->Answer()[1].Address(), MustParseAddr("192.0.2.1"));
  ASSERT_EQ(m->Authority().size(), 1u);
  EXPECT_EQ(m->Authority()[0].name, "com.");
  auto soa = m->Authority()[0].SoaData();
  ASSERT_TRUE(soa);
  EXPECT_EQ(soa->mname, "ns.Example.com.");
  EXPECT_EQ(soa->rname, "admin.Example.com.");
  EXPECT_EQ(soa->expire, 4u);

  // The OPT record keeps its place and every field.
  ASSERT_EQ(m->Additional().size(), 2u);
  const Record& opt = m->Additional()[0];
  EXPECT_EQ(opt.type, kTypeOPT);
  // Compares addresses, not contents: Opt() must return the record inside the additional section,
  // which is what lets callers edit it through the pointer.
  EXPECT_EQ(m->Opt(), &opt);
  EXPECT_EQ(opt.OptUdpSize(), 4096);
  // This byte supplies the bits above the header's four, which is how Rcode() came to 1 * 16 + 0 =
  // 16.
  EXPECT_EQ(opt.OptExtendedRcode(), 1);
  EXPECT_TRUE(opt.OptDo());
  EXPECT_EQ(m->EdnsUdpSize(), 4096);
  EXPECT_EQ(m->EdnsOptionData(kEdnsClientSubnet), Bytes({0, 1, 24, 0, 192, 0, 2}));
  EXPECT_EQ(m->Additional()[1].name, "ns.Example.com.");
}

TEST(Message, PackCompressesAndRoundTrips) {
  const auto wire = SampleReply();
  auto m = Message::Parse(wire);
  ASSERT_TRUE(m);
  auto packed = m->Pack();
  ASSERT_TRUE(packed) << packed.error().Message();
  auto again = Message::Parse(*packed);
  ASSERT_TRUE(again) << again.error().Message();
  // Pack writes OPT records after the others; nothing else moves.
  Message expected = *m;
  // Equality looks at record order, so the OPT record, parsed at index 0, is moved behind the A
  // record by hand.
  std::swap(expected.Additional()[0], expected.Additional()[1]);
  EXPECT_EQ(*again, expected);
  EXPECT_LE(packed->size(), wire.size()) << "names must be compressed";
  // Packing what was parsed from our own output is stable byte for byte.
  EXPECT_EQ(again->Pack().value(), *packed);
}

TEST(Message, PackKeepsTheCaseOfEveryName) {
  // The names differ only in letter case. DNS compares names without case, but a compression
  // pointer reproduces the bytes it points at, so Pack may share a suffix only when the case
  // matches exactly.
  Message m = Message::NewQuery("WWW.Example.com.", kTypeA, 1);
  m.Answer().push_back(Record::CNAME("www.example.com.", 5, "y.example.COM.").value());
  m.Answer().push_back(Record::A("y.example.COM.", 5, MustParseAddr("192.0.2.1")).value());
  m.Answer().push_back(Record::A("Y.EXAMPLE.COM.", 5, MustParseAddr("192.0.2.2")).value());
  auto wire = m.Pack().value();
  auto back = Message::Parse(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // Header 12, question 21. CNAME: owner "www.example" + pointer to the
  // question's "com." (14), 10, data "y.example.COM." in full (15). First A:
  // a pointer to that data (2), 10, 4. Second A: "Y.EXAMPLE" + pointer to
  // "COM." (12), 10, 4.
  EXPECT_EQ(wire.size(), 12u + 21 + (14 + 10 + 15) + (2 + 10 + 4) + (12 + 10 + 4));
}

TEST(Message, BuiltMessageRoundTripsEveryRecordKind) {
  Message m = Message::NewQuery("Mixed.Case.example.", kTypeANY, 0xbeef);
  m.SetResponse(true);
  m.SetAuthoritative(true);
  m.SetAuthenticatedData(true);
  m.SetCheckingDisabled(true);
  m.SetZero(true);
  m.SetOpcode(kOpcodeUpdate);
  m.SetRcode(kRcodeNameError);
  auto& an = m.Answer();
  an.push_back(Record::A("a.example.", 1, MustParseAddr("192.0.2.1")).value());
  an.push_back(Record::AAAA("a.example.", 2, MustParseAddr("2001:db8::1")).value());
  an.push_back(Record::CNAME("c.example.", 3, "a.example.").value());
  an.push_back(Record::PTR("1.2.0.192.in-addr.arpa.", 4, "a.example.").value());
  an.push_back(Record::NS("example.", 5, "ns1.example.").value());
  an.push_back(Record::TXT("t.example.", 6, {"v=spf1 -all", ""}));
  // Written as raw wire data: preference 10, then mail.example. spelled out without compression,
  // the form in which Parse hands record data back.
  an.push_back(Record{"example.", kTypeMX, kClassIN, 7,
                      Bytes({0, 10, 4, 'm', 'a', 'i', 'l', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0})});
  // Priority 1 and a root target, then parameter 1 holding the single entry "h3" and parameter 5
  // holding two bytes.
  an.push_back(Record{"example.", kTypeHTTPS, kClassIN, 8,
                      Bytes({0, 1, 0, 0, 1, 0, 3, 2, 'h', '3', 0, 5, 0, 2, 0xab, 0xcd})});
  // A number from the private-use range has no known layout, so its three bytes must pass through
  // untouched.
  an.push_back(Record{"example.", 65280, kClassIN, 9, Bytes({1, 2, 3})});
  // The backslash keeps the first dot inside a label, so the owner has the two labels "a.b" and
  // "example". Losing the escape would turn them into three.
  an.push_back(Record{"a\\.b.example.", kTypeA, kClassCH, 10, Bytes({10, 0, 0, 1})});
  m.Authority().push_back(
      Record::SOA("example.", 11, Soa{"ns1.example.", "h\\.m.example.", 1, 2, 3, 4, 5}).value());
  m.Additional().push_back(Record::A("ns1.example.", 12, MustParseAddr("192.0.2.53")).value());
  // Comes after the ns1 record is appended, so the OPT record is already last. Pack writes OPT
  // records last, and another order here would make the final comparison fail.
  m.SetEdns(1232);
  ASSERT_TRUE(m.SetClientSubnet(MustParsePrefix("2001:db8:1234::/48"), false));

  auto packed = m.Pack();
  ASSERT_TRUE(packed) << packed.error().Message();
  auto back = Message::Parse(*packed);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, m);
}

TEST(Message, HeaderFieldsRoundTrip) {
  struct Case {
    const char* what;
    void (*set)(Message&);
    uint16_t flags;  // the expected flag word on the wire
  };
  // Each case sets one field on a fresh message, so the expected word has no other bits. The
  // opcode sits at bit 11, which puts NOTIFY, 4, at 4 * 2048 = 0x2000.
  const Case cases[] = {
      {"QR", [](Message& m) { m.SetResponse(true); }, 0x8000},
      {"opcode", [](Message& m) { m.SetOpcode(kOpcodeNotify); }, 0x2000},
      {"AA", [](Message& m) { m.SetAuthoritative(true); }, 0x0400},
      {"TC", [](Message& m) { m.SetTruncated(true); }, 0x0200},
      {"RD", [](Message& m) { m.SetRecursionDesired(true); }, 0x0100},
      {"RA", [](Message& m) { m.SetRecursionAvailable(true); }, 0x0080},
      {"Z", [](Message& m) { m.SetZero(true); }, 0x0040},
      {"AD", [](Message& m) { m.SetAuthenticatedData(true); }, 0x0020},
      {"CD", [](Message& m) { m.SetCheckingDisabled(true); }, 0x0010},
      {"rcode", [](Message& m) { m.SetRcode(kRcodeRefused); }, 0x0005},
  };
  for (const auto& c : cases) {
    Message m;
    m.SetId(7);
    c.set(m);
    auto wire = m.Pack();
    ASSERT_TRUE(wire) << c.what;
    // Checks the packed bits directly, since a field written and read at the same wrong position
    // would still pass the round trip below.
    EXPECT_EQ(ReadWireHeader(*wire)->flags, c.flags) << c.what;
    auto back = Message::Parse(*wire);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, m) << c.what;
  }
}

TEST(Message, ExtendedRcodeLivesInOpt) {
  Message m;
  m.SetRcode(23);  // BADCOOKIE needs the upper bits
  // The header has room for rcodes up to 15 only, so setting 23 must create an OPT record by
  // itself. It splits into 1 * 16 + 7.
  ASSERT_NE(m.Opt(), nullptr);
  EXPECT_EQ(m.Opt()->OptExtendedRcode(), 1);
  EXPECT_EQ(m.Rcode(), 23);
  auto back = Message::Parse(m.Pack().value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Rcode(), 23);
  // Going back to a small rcode must also clear the upper bits. If the old 1 stayed in the OPT
  // record, server failure, 2, would read as 18.
  back->SetRcode(kRcodeServerFailure);
  EXPECT_EQ(back->Rcode(), kRcodeServerFailure);
  EXPECT_EQ(back->Opt()->OptExtendedRcode(), 0);
}

TEST(Message, SetReplyTakesTheRequestsForm) {
  Message request = Message::NewQuery("q.example.", kTypeAAAA, 0x4242);
  request.SetCheckingDisabled(true);
  request.Questions().push_back(Question{"second.example.", kTypeA, kClassIN});

  Message reply;
  // The reply starts with values of its own, so the checks can tell what SetReply overwrites (id,
  // rcode, questions) from what it leaves alone (AA and the answers).
  reply.SetRcode(kRcodeServerFailure);
  reply.SetAuthoritative(true);
  reply.Answer().push_back(Record::A("x.", 1, MustParseAddr("192.0.2.1")).value());
  reply.Questions().push_back(Question{"other.", kTypeMX, kClassIN});
  reply.SetReply(request);
  EXPECT_EQ(reply.Id(), 0x4242);
  EXPECT_TRUE(reply.Response());
  EXPECT_TRUE(reply.RecursionDesired());
  EXPECT_TRUE(reply.CheckingDisabled());
  EXPECT_EQ(reply.Rcode(), kRcodeSuccess);
  EXPECT_TRUE(reply.Authoritative()) << "flags the form does not name stay";
  EXPECT_EQ(reply.Answer().size(), 1u);
  ASSERT_EQ(reply.Questions().size(), 1u);
  // The request carries two questions, but only the first is taken over, and it replaces the
  // reply's old one instead of joining it.
  EXPECT_EQ(reply.Questions()[0], request.Questions()[0]);

  Message fail;
  // The overload with a request fills in the reply form and then the code, so no separate SetReply
  // call is needed.
  fail.SetRcode(request, kRcodeServerFailure);
  EXPECT_EQ(fail.Id(), 0x4242);
  EXPECT_EQ(fail.Rcode(), kRcodeServerFailure);

  // RD and CD are copied for QUERY only; a request without a question gives
  // a reply without one.
  Message notify;
  notify.SetOpcode(kOpcodeNotify);
  notify.SetRecursionDesired(true);
  Message notify_reply;
  notify_reply.Questions().push_back(Question{"stale.", kTypeA, kClassIN});
  notify_reply.SetReply(notify);
  EXPECT_EQ(notify_reply.Opcode(), kOpcodeNotify);
  EXPECT_FALSE(notify_reply.RecursionDesired());
  EXPECT_TRUE(notify_reply.Questions().empty());
}

TEST(Message, SetClientSubnet) {
  // The address has host bits beyond the /24. The option must carry only the three network bytes,
  // without the 129.
  const auto v4 = MustParsePrefix("192.0.2.129/24");
  const auto ecs = Bytes({0, 1, 24, 0, 0xc0, 0x00, 0x02});
  {
    // No additional records: one new OPT carrying only the option.
    Message m = Message::NewQuery("a.", kTypeA);
    EXPECT_TRUE(m.SetClientSubnet(v4, false));
    ASSERT_EQ(m.Additional().size(), 1u);
    const Record& opt = m.Additional()[0];
    EXPECT_EQ(opt.name, ".");
    EXPECT_EQ(opt.type, kTypeOPT);
    // Adding a subnet does not advertise a UDP size: the new record's class stays 0, and so do its
    // TTL flags.
    EXPECT_EQ(opt.OptUdpSize(), 0);
    EXPECT_EQ(opt.ttl, 0u);
    EXPECT_EQ(opt.rdata, (Bytes({0, 8, 0, 7, 0, 1, 24, 0, 0xc0, 0x00, 0x02})));
    // The bytes on the wire: the OPT record closes the message.
    auto wire = m.Pack().value();
    // The OPT record is 22 bytes: root name 1, type 2, class 2, TTL 4, length 2 and data 11.
    const std::vector<uint8_t> tail(wire.end() - 22, wire.end());
    EXPECT_EQ(tail, (Bytes({0, 0, 41, 0, 0, 0, 0, 0, 0, 0, 11, 0, 8, 0, 7, 0, 1, 24, 0, 0xc0, 0x00,
                            0x02})));
  }
  {
    // The last additional record is an OPT: the option joins its others.
    Message m = Message::NewQuery("a.", kTypeA);
    m.Additional().push_back(Record::OPT(1232, {{10, Bytes({1, 2, 3, 4, 5, 6, 7, 8})}}));
    EXPECT_TRUE(m.SetClientSubnet(v4, false));
    ASSERT_EQ(m.Additional().size(), 1u);
    auto options = ParseEdnsOptions(m.Additional()[0].rdata).value();
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].code, 10);
    EXPECT_EQ(options[1], (EdnsOption{kEdnsClientSubnet, ecs}));
    EXPECT_EQ(m.EdnsUdpSize(), 1232);
  }
  {
    // An existing option is left alone without override...
    Message m = Message::NewQuery("a.", kTypeA);
    // The existing option has scope 5 and its OPT record is not the last additional record, so it
    // has to be found by a search, not by looking at the end.
    m.Additional().push_back(Record::OPT(512, {{kEdnsClientSubnet, Bytes({0, 1, 16, 5, 10, 1})}}));
    m.Additional().push_back(Record::A("x.", 1, MustParseAddr("192.0.2.9")).value());
    const Message before = m;
    EXPECT_FALSE(m.SetClientSubnet(v4, false));
    EXPECT_EQ(m, before);
    // ...and replaced in place with it: same record, scope kept, no second
    // option.
    EXPECT_TRUE(m.SetClientSubnet(MustParsePrefix("2001:db8:abcd:12ff::/56"), true));
    ASSERT_EQ(m.Additional().size(), 2u);
    auto options = ParseEdnsOptions(m.Additional()[0].rdata).value();
    ASSERT_EQ(options.size(), 1u);
    // Family 2 and source length 56 are new, while scope 5 comes from the old option. A /56 takes
    // seven address bytes, so the ff after 12 is dropped.
    EXPECT_EQ(options[0].data,
              (Bytes({0, 2, 56, 5, 0x20, 0x01, 0x0d, 0xb8, 0xab, 0xcd, 0x12})));
  }
  {
    Message m = Message::NewQuery("a.", kTypeA);
    // An unset prefix is refused even with override, and before an OPT record is created.
    EXPECT_FALSE(m.SetClientSubnet(netip::Prefix(), true));
    EXPECT_TRUE(m.Additional().empty());
  }
}

// A reply with `count` A records for one name, each 16 bytes on the wire.
Message ManyAnswers(int answers, int extra = 0) {
  Message m = Message::NewQuery("big.example.", kTypeA, 1);
  m.SetResponse(true);
  for (int i = 0; i < answers; ++i) {
    // Splitting the index over two bytes keeps the addresses distinct beyond 256 answers, so no
    // two records are equal.
    auto a = netip::Addr::From4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    m.Answer().push_back(Record::A("big.example.", 60, a).value());
  }
  for (int i = 0; i < extra; ++i) {
    m.Additional().push_back(
        Record::A("big.example.", 60, netip::Addr::From4({10, 1, 0, static_cast<uint8_t>(i)}))
            .value());
  }
  return m;
}

TEST(Message, Truncate) {
  // Header 12 + question 18 = 30 bytes, then 16 per record; the OPT record
  // of the EDNS cases takes 11.
  struct Case {
    const char* what;
    int answers;
    int extra;
    std::optional<uint16_t> edns;
    size_t limit;
    size_t kept_answers;
    size_t kept_extra;
    bool tc;
  };
  // Without EDNS, 30 answers end at 509 bytes and a 31st would reach 525. With the 11 bytes of OPT
  // reserved, 29 answers end at 504 and a 30th would reach 520. In the last case 25 answers leave
  // room for five additional records; dropping the rest loses no answer, so TC stays clear.
  const Case cases[] = {
      {"fits", 10, 0, std::nullopt, 512, 10, 0, false},
      {"cut to 512", 40, 0, std::nullopt, 512, 30, 0, true},
      {"limit below 512 raised", 40, 0, std::nullopt, 100, 30, 0, true},
      {"EDNS size honoured", 40, 0, uint16_t{1232}, 1232, 40, 0, false},
      {"OPT kept and counted", 40, 0, uint16_t{512}, 512, 29, 0, true},
      {"only additional dropped: no TC", 25, 10, std::nullopt, 512, 25, 5, false},
  };
  for (const auto& c : cases) {
    Message m = ManyAnswers(c.answers, c.extra);
    if (c.edns) m.SetEdns(*c.edns);
    // Must run before Truncate, which drops records from m itself. Afterwards both calls would
    // start from different messages.
    auto via_bytes = m.PackTruncated(c.limit);
    ASSERT_TRUE(via_bytes) << c.what;
    ASSERT_TRUE(m.Truncate(c.limit)) << c.what;
    EXPECT_EQ(m.Answer().size(), c.kept_answers) << c.what;
    EXPECT_EQ(m.Truncated(), c.tc) << c.what;
    auto packed = m.Pack().value();
    // A limit under 512 is raised to 512, so the bound checked here is raised in the same way.
    EXPECT_LE(packed.size(), std::max<size_t>(c.limit, 512)) << c.what;
    EXPECT_EQ(packed, *via_bytes) << c.what << ": both ways give the same bytes";
    auto back = Message::Parse(packed).value();
    EXPECT_EQ(back.Truncated(), c.tc) << c.what;
    EXPECT_EQ(back.Answer().size(), c.kept_answers) << c.what;
    size_t extra = 0;
    // OPT records are left out of the count because truncation keeps them; their presence is
    // checked separately below.
    for (const auto& r : back.Additional()) extra += r.type != kTypeOPT;
    EXPECT_EQ(extra, c.kept_extra) << c.what;
    EXPECT_EQ(back.Opt() != nullptr, c.edns.has_value()) << c.what;
  }
}

TEST(Message, UdpSizeLimit) {
  struct Case {
    std::optional<uint16_t> edns;
    size_t limit;
  };
  // A missing OPT record and advertised sizes below 512 both give 512, while larger sizes are used
  // as they are, up to the 16-bit maximum.
  for (const Case& c : {Case{std::nullopt, 512}, Case{uint16_t{0}, 512}, Case{uint16_t{100}, 512},
                        Case{uint16_t{1232}, 1232}, Case{uint16_t{65535}, 65535}}) {
    Message m = Message::NewQuery("a.", kTypeA);
    if (c.edns) m.SetEdns(*c.edns);
    EXPECT_EQ(UdpSizeLimit(m), c.limit);
  }
}

TEST(Message, TtlRules) {
  Message m;
  m.Answer().push_back(Record::A("a.", 60, MustParseAddr("192.0.2.1")).value());
  m.Answer().push_back(Record::A("a.", 300, MustParseAddr("192.0.2.2")).value());
  m.Authority().push_back(Record::NS("a.", 3600, "ns.a.").value());
  m.Additional().push_back(Record::OPT(1232));
  m.Opt()->ttl = 0x00008000;  // DO: not a lifetime
  EXPECT_EQ(m.MinTtl(), 60u);

  // Each section against its own smallest TTL.
  Message aged = m;
  // The argument is the remaining lifetime, not the elapsed time. Each section subtracts its own
  // minimum less the argument: the answers lose 60 - 30 = 30 and become 30 and 270, while the
  // authority record loses 3600 - 30 = 3570.
  aged.AgeTtl(30);
  EXPECT_EQ(aged.Answer()[0].ttl, 30u);
  EXPECT_EQ(aged.Answer()[1].ttl, 270u);
  EXPECT_EQ(aged.Authority()[0].ttl, 30u);
  EXPECT_EQ(aged.Opt()->ttl, 0x00008000u);

  Message later = m;
  later.AgeTtl(60);
  EXPECT_EQ(later.Answer(), m.Answer()) << "a section whose minimum is not above the remainder stays";
  EXPECT_EQ(later.Authority()[0].ttl, 60u);
  const Message snapshot = later;
  later.AgeTtl(100000);
  EXPECT_EQ(later, snapshot) << "TTLs never grow";
  // Both sections now have a minimum of 60, so 60 is subtracted from each TTL. The raise from 0 to
  // 1 happens per record after that, which is why the 300 becomes 240 and not 241.
  later.AgeTtl(0);
  EXPECT_EQ(later.Answer()[0].ttl, 1u) << "0 becomes 1";
  EXPECT_EQ(later.Answer()[1].ttl, 240u);
  EXPECT_EQ(later.Authority()[0].ttl, 1u);

  Message expired = m;
  // Sets one value for the whole message but has to skip OPT, whose TTL field holds flags; writing
  // 1 there would wipe DO.
  expired.SetTtl(1);
  EXPECT_EQ(expired.Answer()[1].ttl, 1u);
  EXPECT_EQ(expired.Authority()[0].ttl, 1u);
  EXPECT_EQ(expired.Opt()->ttl, 0x00008000u);

  EXPECT_EQ(Message().MinTtl(), 0u);
  Message only_opt;
  only_opt.SetEdns(512);
  EXPECT_EQ(only_opt.MinTtl(), 0u);
}

TEST(Message, RefusesMalformedInput) {
  // Returns a new builder on each call, so a case can append to it or damage its bytes without
  // affecting the others. Its answer count is 0; cases that add a record raise it themselves.
  auto query = [] {
    WireBuilder w;
    w.Header(1, 0x0100, 1, 0, 0, 0).Name({"a", "example"}).Question(kTypeA);
    return w;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"header cut short", Bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0})});
  {
    WireBuilder w;
    w.Header(1, 0, 1, 0, 0, 0);
    cases.push_back({"question missing", w.Bytes()});
  }
  {
    WireBuilder w;
    w.Header(1, 0, 1, 0, 0, 0).Raw({7, 'e', 'x', 'a'});
    cases.push_back({"label past the end", w.Bytes()});
  }
  {
    WireBuilder w;
    w.Header(1, 0, 1, 0, 0, 0).Name({"a"}).U16(1);
    cases.push_back({"question fields cut", w.Bytes()});
  }
  {
    WireBuilder w;
    // The question name starts at offset 12, right after the header, so this pointer targets its
    // own first byte.
    w.Header(1, 0, 1, 0, 0, 0).Ptr(12).Question(kTypeA);
    cases.push_back({"pointer to itself", w.Bytes()});
  }
  {
    WireBuilder w;
    // The message is only 18 bytes long, so offset 40 is both ahead of the pointer and past the
    // end.
    w.Header(1, 0, 1, 0, 0, 0).Ptr(40).Question(kTypeA);
    cases.push_back({"pointer forward", w.Bytes()});
  }
  {
    WireBuilder w;
    // Byte 2 is a zero flag byte and would read as a valid root name, so the parser has to refuse
    // the offset itself.
    w.Header(1, 0, 1, 0, 0, 0).Ptr(2).Question(kTypeA);
    cases.push_back({"pointer into the header", w.Bytes()});
  }
  {
    // "a" then a pointer back to the name's own start: the pointer goes
    // backwards from where it stands, yet following it would circle forever.
    WireBuilder w;
    w.Header(1, 0, 1, 0, 0, 0).NamePtr({"a"}, 12).Question(kTypeA);
    cases.push_back({"pointer loop", w.Bytes()});
  }
  {
    WireBuilder w;
    // The top two bits of 0x41 are 01, which is neither a plain length (00) nor a pointer (11).
    w.Header(1, 0, 1, 0, 0, 0).Raw({0x41, 0}).Question(kTypeA);
    cases.push_back({"extended label type", w.Bytes()});
  }
  {
    // Labels of 63 reached through pointers add up to more than 255 bytes.
    WireBuilder w;
    w.Header(1, 0, 5, 0, 0, 0);
    const std::string l(63, 'x');
    w.Name({l}).Question(kTypeA);                     // 12
    w.NamePtr({l}, 12).Question(kTypeA);              // 81
    w.NamePtr({l}, 81).Question(kTypeA);              // 150
    w.NamePtr({l}, 150).Question(kTypeA);             // 219
    w.NamePtr({l}, 219).Question(kTypeA);
    cases.push_back({"name longer than 255 through pointers", w.Bytes()});
  }
  {
    auto bytes = query().Bytes();
    // Byte 7 is the low byte of the answer count. The header now promises a record, but the
    // message ends after the question.
    bytes[7] = 1;
    cases.push_back({"answer count above the records", bytes});
  }
  {
    // Two names pointing into each other: 12 "a" -> 20, 20 "b" -> 12.
    WireBuilder w;
    w.Header(1, 0, 2, 0, 0, 0);
    w.NamePtr({"a"}, 20).Question(kTypeA);  // 12..19
    w.NamePtr({"b"}, 12).Question(kTypeA);  // 20..27
    cases.push_back({"two names pointing at each other", w.Bytes()});
  }
  {
    auto w = query();
    auto bytes = w.Ptr(12).Rr(kTypeA, kClassIN, 1, Bytes({1, 2, 3, 4})).Bytes();
    bytes[7] = 1;
    // Leaves two of the four address bytes, while the length field still says 4.
    bytes.resize(bytes.size() - 2);
    cases.push_back({"record data cut", bytes});
  }
  {
    auto w = query();
    // The length field agrees with the data here, so only the rule that an IN A record holds
    // exactly four bytes can refuse it.
    auto bytes = w.Ptr(12).Rr(kTypeA, kClassIN, 1, Bytes({1, 2, 3})).Bytes();
    bytes[7] = 1;
    cases.push_back({"A record of 3 bytes", bytes});
  }
  {
    auto w = query();
    // The pointer's offset is 255, beyond the end of the message. The record's framing is intact,
    // so the error appears only when the name in the data is decoded.
    auto bytes = w.Ptr(12).Rr(kTypeCNAME, kClassIN, 1, Bytes({0xc0, 0xff})).Bytes();
    bytes[7] = 1;
    cases.push_back({"bad pointer inside record data", bytes});
  }
  for (const auto& c : cases) {
    auto m = Message::Parse(c.wire);
    // Has to be an ASSERT: the next line reads the error, which exists only when parsing failed.
    ASSERT_FALSE(m) << c.what;
    EXPECT_TRUE(m.error().Message().starts_with("dns: ")) << c.what << ": " << m.error().Message();
  }
  ASSERT_TRUE(Message::Parse(query().Bytes())) << "the base query itself is good";
}

TEST(Message, KeepsEveryOptRecord) {
  WireBuilder w;
  w.Header(9, 0x0100, 1, 0, 0, 3).Name({"a"}).Question(kTypeA);
  w.U8(0).Rr(kTypeOPT, 1232, 0, Bytes({0, 10, 0, 2, 1, 2}));
  w.Ptr(12).Rr(kTypeA, kClassIN, 5, Bytes({192, 0, 2, 7}));
  w.U8(0).Rr(kTypeOPT, 512, 0x8000, Bytes({0, 8, 0, 4, 0, 1, 0, 0}));
  auto m = Message::Parse(w.Bytes());
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Additional().size(), 3u);
  EXPECT_EQ(m->Additional()[0].OptUdpSize(), 1232);
  EXPECT_EQ(m->Additional()[1].Address(), MustParseAddr("192.0.2.7"));
  // With two OPT records, Opt() picks the last one, and the option lookup below reads its client
  // subnet.
  EXPECT_EQ(m->Opt(), &m->Additional()[2]);
  EXPECT_EQ(m->EdnsOptionData(kEdnsClientSubnet), Bytes({0, 1, 0, 0}));
  Message copy = *m;
  // That OPT record already holds a client subnet, so without override nothing is added.
  EXPECT_FALSE(copy.SetClientSubnet(MustParsePrefix("10.0.0.0/8"), false));
  // Removes both OPT records, not just the one Opt() returns; only the A record between them is
  // left.
  copy.RemoveOpt();
  EXPECT_EQ(copy.Additional().size(), 1u);
  EXPECT_EQ(copy.Opt(), nullptr);
}

// Record data is rebuilt from ldns's decoded fields; for every kind of field
// that must give back exactly the bytes that came in.
TEST(Message, RecordDataSurvivesForManyTypes) {
  // A new line must keep "example." as its owner, because the record data is cut out at a fixed
  // offset of 19 bytes below.
  const char* lines[] = {
      "example. 300 IN CAA 0 issue \"ca.example\"",
      "example. 300 IN DS 60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118",
      "example. 300 IN DNSKEY 256 3 8 AwEAAcNEU67LJI5GEgF9QLNqLO1SMq1EdoQ6E9f85ha0k0ewQGCblyW2"
      "836GiVsm6k8Kr5ECIoMJ6fZWf3CQSQ9ycWfTyOHfmI3eQ/1Covhb2y4bAmL/07PhrL7ozWBW3wBfM335Ft9xjtXH"
      "Py7ztCbV9qZ4TVDTW/Iyg0PiwgoXVesz",
      "example. 300 IN SRV 10 5 5060 sip.example.",
      "example. 300 IN NAPTR 100 10 \"U\" \"E2U+sip\" \"!^.*$!sip:info@example.com!\" .",
      "example. 300 IN SSHFP 1 1 123456789abcdef67890123456789abcdef67890",
      "example. 300 IN TLSA 3 1 1 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "example. 300 IN NSEC host.example. A MX RRSIG NSEC TYPE1234",
      "example. 300 IN HINFO \"PC\" \"Linux\"",
      "example. 300 IN LOC 52 22 23.000 N 4 53 32.000 E -2.00m 1m 10000m 10m",
      "example. 300 IN RRSIG A 8 2 300 20250101000000 20240101000000 12345 example. c2lnbmF0dXJl",
      "example. 300 IN NSEC3 1 1 12 aabbccdd 2vptu5timamqttgl4luu9kg21e0aor3s A RRSIG",
      "example. 300 IN APL 1:192.168.32.0/21 !1:192.168.38.0/28",
      "example. 300 IN MX 10 mail.example.",
      "example. 300 IN SVCB 1 svc.example. alpn=h2,h3 port=8443 ech=AEn+DQBF",
      "example. 300 IN TXT \"a\\\"b\" \"\"",
      "example. 300 IN SOA ns.example. admin.example. 1 2 3 4 5",
  };
  for (const char* line : lines) {
    ldns_rr* rr = nullptr;
    ASSERT_EQ(ldns_rr_new_frm_str(&rr, line, 0, nullptr, nullptr), LDNS_STATUS_OK) << line;
    uint8_t* rr_wire = nullptr;
    size_t rr_size = 0;
    ASSERT_EQ(ldns_rr2wire(&rr_wire, rr, LDNS_SECTION_ANSWER, &rr_size), LDNS_STATUS_OK) << line;
    std::vector<uint8_t> one(rr_wire, rr_wire + rr_size);
    // ldns allocates the wire buffer and the record separately, and the caller has to free both.
    // The bytes are copied into a vector first.
    std::free(rr_wire);
    ldns_rr_free(rr);
    // "example." is 9 bytes, then type, class, TTL and length: 10 more.
    const std::vector<uint8_t> rdata(one.begin() + 19, one.end());

    WireBuilder w;
    // The header announces no question and one answer, so the record ldns produced can follow it
    // directly.
    w.Header(1, 0x8000, 0, 1, 0, 0).Raw(one);
    auto m = Message::Parse(w.Bytes());
    ASSERT_TRUE(m) << line << ": " << m.error().Message();
    ASSERT_EQ(m->Answer().size(), 1u) << line;
    EXPECT_EQ(m->Answer()[0].rdata, rdata) << line;
    auto back = Message::Parse(m->Pack().value());
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->Answer()[0].rdata, rdata) << line;
    // A leading \# marks the generic hex form for types without a known layout. Its absence shows
    // that the type was decoded field by field.
    EXPECT_FALSE(m->Answer()[0].DataText().starts_with("\\#")) << line;
  }
}

TEST(Message, ToleratesTrailingBytes) {
  WireBuilder w;
  // The counts are used up after the one question, so the three zero bytes belong to no record,
  // and Parse must still accept the message.
  w.Header(9, 0x0100, 1, 0, 0, 0).Name({"a"}).Question(kTypeA).Raw({0, 0, 0});
  auto m = Message::Parse(w.Bytes());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Questions()[0].name, "a.");
}

}  // namespace
}  // namespace tarvok::lib::dns
