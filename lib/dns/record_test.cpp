/*
 * Checks records and their data in both directions: typed values are turned into bytes, compared
 * with literal octets where the layout matters, then read back. The client subnet and EDNS tests
 * also feed in damaged bytes and expect no value, since decoding reports failure through its
 * result. The record tests build data through the typed constructors or by hand and read it
 * through the accessors, which refuse a record of the wrong type or with bad data. No state passes
 * between the tests.
 */
#include "lib/dns/record.h"

#include <gtest/gtest.h>

namespace tarvok::lib::dns {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;

// Takes ints so that the lists can mix numbers and characters without casts; the iterator pair
// narrows each one to a byte, so a value above 255 would wrap silently.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

TEST(ClientSubnet, EncodesTheRfc7871Form) {
  struct Case {
    std::string prefix;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      // Only the significant bytes, bits past the prefix cleared.
      {"192.0.2.129/24", Bytes({0, 1, 24, 0, 0xc0, 0x00, 0x02})},
      {"192.0.2.129/25", Bytes({0, 1, 25, 0, 0xc0, 0x00, 0x02, 0x80})},
      {"198.51.100.7/32", Bytes({0, 1, 32, 0, 198, 51, 100, 7})},
      {"10.1.2.3/0", Bytes({0, 1, 0, 0})},
      {"2001:db8:abcd:12ff::1/56",
       Bytes({0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0xab, 0xcd, 0x12})},
      {"2001:db8::1/128", Bytes({0, 2, 128, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 1})},
  };
  for (const auto& c : cases) {
    auto data = EncodeClientSubnet(MustParsePrefix(c.prefix));
    EXPECT_EQ(data, c.data) << c.prefix;
    auto back = DecodeClientSubnet(data);
    ASSERT_TRUE(back) << c.prefix << ": " << back.error().Message();
    // Encoding drops the host bits, so the decoded prefix can only equal the masked form of the
    // input.
    EXPECT_EQ(back->Prefix(), MustParsePrefix(c.prefix).Masked()) << c.prefix;
  }
  // A default-constructed prefix has no family to write, so it encodes to nothing rather than to a
  // /0.
  EXPECT_TRUE(EncodeClientSubnet(netip::Prefix()).empty());
}

TEST(ClientSubnet, DecodeRefusesMalformedData) {
  // The entries aim at one rule each. The /33 has five address bytes, the right number for 33
  // bits, so only the IPv4 limit can refuse it. In the /23 entry the final 3 is binary 11, whose
  // lowest bit is bit 24 of the address.
  const std::vector<std::vector<uint8_t>> bad = {
      Bytes({0, 1, 24}),                        // short
      Bytes({0, 3, 0, 0}),                      // unknown family
      Bytes({0, 1, 33, 0, 1, 2, 3, 4, 5}),      // longer than IPv4
      Bytes({0, 1, 24, 0, 192, 0}),             // too few address bytes
      Bytes({0, 1, 24, 0, 192, 0, 2, 1}),       // too many address bytes
      Bytes({0, 1, 23, 0, 192, 0, 3}),          // a bit set past /23
  };
  for (const auto& d : bad) EXPECT_FALSE(DecodeClientSubnet(d)) << d.size();
}

TEST(EdnsOptions, RoundTripAndRefuseOverruns) {
  // The last option has no data, which checks that a zero length at the very end of the buffer is
  // accepted.
  std::vector<EdnsOption> options = {{8, Bytes({0, 1, 0, 0})}, {10, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
                                     {12, {}}};
  auto wire = EncodeEdnsOptions(options);
  auto back = ParseEdnsOptions(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, options);
  // The length field promises five bytes but two follow; the next input ends inside the four-byte
  // code and length.
  EXPECT_FALSE(ParseEdnsOptions(Bytes({0, 8, 0, 5, 1, 2})));
  EXPECT_FALSE(ParseEdnsOptions(Bytes({0, 8, 0})));
}

TEST(Record, TypedConstructorsAndAccessors) {
  // An IPv4-mapped IPv6 address is stored as its four IPv4 bytes, while a real IPv6 address is
  // refused for an A record.
  auto a = Record::A("h.", 10, MustParseAddr("::ffff:192.0.2.1"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rdata, Bytes({192, 0, 2, 1}));
  EXPECT_EQ(a->Address(), MustParseAddr("192.0.2.1"));
  EXPECT_FALSE(Record::A("h.", 10, MustParseAddr("2001:db8::1")));

  auto aaaa = Record::AAAA("h.", 10, MustParseAddr("2001:db8::1"));
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(aaaa->Address(), MustParseAddr("2001:db8::1"));
  EXPECT_EQ(aaaa->DataText(), "2001:db8::1");

  auto cname = Record::CNAME("a.example.", 10, "B.example.");
  ASSERT_TRUE(cname);
  // The target keeps the case it was given; nothing folds it to lower case.
  EXPECT_EQ(cname->Target(), "B.example.");
  EXPECT_EQ(cname->DataText(), "B.example.");
  EXPECT_FALSE(Record::CNAME("a.", 1, "bad..name"));

  // A character string has a one-byte length, so 300 bytes become 255 + 45 and, with the first
  // text, make three strings.
  auto txt = Record::TXT("t.", 5, {"hello world", std::string(300, 'x')});
  auto strings = txt.Txt();
  ASSERT_TRUE(strings);
  ASSERT_EQ(strings->size(), 3u);  // the 300-byte text is split at 255
  EXPECT_EQ((*strings)[0], "hello world");
  EXPECT_EQ((*strings)[1].size(), 255u);
  EXPECT_EQ(Record::TXT("t.", 5, {"a b"}).DataText(), "\"a b\"");

  Soa soa{"ns.example.", "admin.example.", 2024010101, 7200, 3600, 1209600, 300};
  auto soa_rr = Record::SOA("example.", 60, soa);
  ASSERT_TRUE(soa_rr);
  auto back = soa_rr->SoaData();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rname, "admin.example.");
  EXPECT_EQ(back->minimum, 300u);
  EXPECT_EQ(soa_rr->DataText(), "ns.example. admin.example. 2024010101 7200 3600 1209600 300");

  auto ptr = Record::PTR("1.2.0.192.in-addr.arpa.", 10, "host.example.");
  ASSERT_TRUE(ptr);
  EXPECT_EQ(ptr->Target(), "host.example.");

  // Wrong type or wrong data: no value.
  EXPECT_FALSE(cname->Address());
  EXPECT_FALSE(a->Target());
  // Three bytes cannot be an IPv4 address, so the text falls back to the generic form: a marker,
  // the byte count and the data in hex.
  Record bad_a{"x.", kTypeA, kClassIN, 1, Bytes({1, 2, 3})};
  EXPECT_FALSE(bad_a.Address());
  EXPECT_EQ(bad_a.DataText(), "\\# 3 010203");
}

TEST(Record, SvcbParametersStayRaw) {
  // HTTPS 1 . alpn=h2 ech=<0a0b> and an unknown key 65001.
  Record https{"example.", kTypeHTTPS, kClassIN, 300,
               Bytes({0, 1, 0, 0, 1, 0, 3, 2, 'h', '2', 0, 5, 0, 2, 0x0a, 0x0b, 0xfd, 0xe9, 0,
                      1, 0x7f})};
  auto svcb = https.SvcbData();
  ASSERT_TRUE(svcb);
  EXPECT_EQ(svcb->priority, 1);
  EXPECT_EQ(svcb->target, ".");
  // Stops here on a wrong count, because the lines below index into the list.
  ASSERT_EQ(svcb->params.size(), 3u);
  EXPECT_EQ(svcb->params[1].key, 5);
  EXPECT_EQ(svcb->params[1].value, Bytes({0x0a, 0x0b}));
  // 0xfd 0xe9 is 253 * 256 + 233 = 65001.
  EXPECT_EQ(svcb->params[2].key, 65001);
  Record cut = https;
  // The last parameter still declares one byte of data but now has none, so the whole value is
  // refused.
  cut.rdata.pop_back();
  EXPECT_FALSE(cut.SvcbData());
}

TEST(Types, MnemonicsAreExact) {
  EXPECT_EQ(TypeFromString("AAAA"), kTypeAAAA);
  EXPECT_EQ(TypeFromString("HTTPS"), kTypeHTTPS);
  EXPECT_EQ(TypeFromString("CNAME"), kTypeCNAME);
  // Lower case and the numeric spelling of a type that has a mnemonic are both refused, although
  // each could be mapped to type 28.
  EXPECT_EQ(TypeFromString("aaaa"), std::nullopt);
  EXPECT_EQ(TypeFromString("TYPE28"), std::nullopt);
  EXPECT_EQ(TypeFromString(""), std::nullopt);
  EXPECT_EQ(TypeFromString("ANY"), kTypeANY);
  EXPECT_EQ(TypeString(kTypeOPT), "OPT");
  EXPECT_EQ(TypeString(kTypeSVCB), "SVCB");
  EXPECT_EQ(TypeString(65280), "TYPE65280");
  EXPECT_EQ(RcodeString(kRcodeServerFailure), "SERVFAIL");
  EXPECT_EQ(RcodeString(kRcodeRefused), "REFUSED");
  EXPECT_EQ(RcodeString(kRcodeNotImplemented), "NOTIMP");
  EXPECT_EQ(ClassString(kClassIN), "IN");
  EXPECT_EQ((Question{"example.com.", kTypeA, kClassIN}.String()), "example.com.\tIN\tA");
}

}  // namespace
}  // namespace tarvok::lib::dns
