/*
 * Checks the address codec mostly with tables of inputs and expected bytes or text, covering
 * parsing, printing, splitting, endpoint conversion and the UDP header. Expected wire forms are
 * spelled out by the helpers B and Domain, independently of the functions under test. Besides
 * values, several tests compare data pointers, because whether a result is a view or an owned copy
 * is part of the contract. Round-trip tests then join the encoding and decoding sides.
 */
#include "transport/socks5/addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvok::transport::socks5 {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that numbers and character literals can stand in one list; each is cut to its low
// 8 bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}

Bytes AsBytes(const Addr& a) { return Bytes(a.Bytes().begin(), a.Bytes().end()); }

Bytes Domain(const std::string& name, uint16_t port) {
  // The length must fit in one byte, so name may have at most 255 characters.
  Bytes out{kAtypDomainName, uint8_t(name.size())};
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  return out;
}

TEST(Socks5Addr, ParseAddrTable) {
  struct Case {
    std::string text;
    Bytes want;  // empty: no address
  };
  // These two lengths straddle the limit of the one-byte length field: 255 is still a domain, 256
  // gives no address.
  const std::string name255(255, 'a');
  const std::string name256(256, 'a');
  const std::vector<Case> cases = {
      {"127.0.0.1:1080", B({1, 127, 0, 0, 1, 0x04, 0x38})},
      {"[::1]:53", B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53})},
      {"[::ffff:1.2.3.4]:80", B({1, 1, 2, 3, 4, 0, 80})},
      {"example.com:443", Domain("example.com", 443)},
      {":80", B({3, 0, 0, 80})},
      {name255 + ":1", Domain(name255, 1)},
      {name256 + ":1", {}},
      {"example.com", {}},          // no port
      {"example.com:70000", {}},    // port out of range
      {"example.com:", {}},         // empty port
      {"example.com:+1", {}},       // not a decimal number
      {"::1:53", {}},               // unbracketed IPv6
      {"[::1]", {}},                // bracketed without port
      {"[::1]x:53", {}},            // junk after the bracket
      {"a]b:53", {}},               // stray bracket
      {"1.2.3.4:0", B({1, 1, 2, 3, 4, 0, 0})},
      {"001.2.3.4:1", Domain("001.2.3.4", 1)},  // not an IP: carried as a name
      {"fe80::1%eth0:1", {}},
      {"[fe80::1%eth0]:1", Domain("fe80::1%eth0", 1)},  // zones are not IPs here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsBytes(ParseAddr(c.text)), c.want) << c.text;
  }
}

TEST(Socks5Addr, StringTable) {
  struct Case {
    Bytes addr;
    std::string want;
  };
  const std::string name255(255, 'z');
  // An IPv4-mapped address prints without brackets because its dotted form holds no colon, while
  // the other IPv6 forms need them to set the port apart.
  const std::vector<Case> cases = {
      {B({1, 127, 0, 0, 1, 0x04, 0x38}), "127.0.0.1:1080"},
      {B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}), "[::1]:53"},
      {B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 80}), "1.2.3.4:80"},
      {B({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}),
       "[2001:db8::1:0:0:1]:443"},
      {B({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}),
       "[2001:db8:0:1::1:0]:1"},  // a lone zero group is not compressed
      {B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "[::]:0"},
      {Domain("example.com", 443), "example.com:443"},
      {Domain("", 80), ":80"},
      {Domain(name255, 65535), name255 + ":65535"},
      {B({2, 1, 2, 3, 4, 0, 80}), ":"},  // unknown type
      {{}, ":"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Addr::View(c.addr).String(), c.want);
  }
}

TEST(Socks5Addr, LongestDomainRoundTrips) {
  const std::string name(255, 'q');
  Addr a = ParseAddr(name + ":8080");
  // The upper bound kMaxAddrLen is reached exactly: 1 type byte + 1 length byte + 255 name bytes +
  // 2 port bytes = 259.
  ASSERT_EQ(a.size(), 259u);
  EXPECT_EQ(a.String(), name + ":8080");
  EXPECT_EQ(AsBytes(SplitAddr(a.Bytes())), AsBytes(a));
}

TEST(Socks5Addr, SplitAddrTable) {
  struct Case {
    Bytes in;
    size_t want_len;  // 0: none
  };
  // Bytes(18, 4) is 18 bytes of value 4, so its first byte reads as the IPv6 type. A full address
  // takes 1 + 16 + 2 = 19 bytes, which makes 18 one short.
  const std::vector<Case> cases = {
      {{}, 0},
      {B({1, 1, 2, 3, 4, 0}), 0},              // truncated IPv4
      {B({1, 1, 2, 3, 4, 0, 80}), 7},
      {B({1, 1, 2, 3, 4, 0, 80, 9, 9}), 7},   // trailing payload stays outside
      {B({3}), 0},                             // no length byte
      {B({3, 3, 'a', 'b', 'c', 0}), 0},       // truncated domain
      {B({3, 3, 'a', 'b', 'c', 0, 1}), 7},
      {B({3, 0, 0, 1}), 4},
      {Bytes(18, 4), 0},                       // truncated IPv6
      {Bytes(19, 4), 19},
      {B({2, 0, 0, 0, 0, 0, 0}), 0},          // bad type
      {B({0, 0, 0, 0, 0, 0, 0}), 0},
  };
  for (const auto& c : cases) {
    Addr a = SplitAddr(c.in);
    EXPECT_EQ(a.size(), c.want_len) << testing::PrintToString(c.in);
    if (c.want_len) {
      // Equal pointers prove that SplitAddr shares the input's storage. The check is limited to
      // rows with a result, as an empty Addr views nothing.
      EXPECT_EQ(a.data(), c.in.data()) << "must be a view, not a copy";
    }
  }
}

TEST(Socks5Addr, MappedAddressesFoldOnlyWhenAsked) {
  const Bytes mapped = B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4});
  EXPECT_EQ(AsBytes(AddrFromIP(mapped, 80, true)), B({1, 1, 2, 3, 4, 0, 80}));
  // Without folding, the same 16 bytes stay a type 4 address of 1 + 16 + 2 = 19 bytes, against 7
  // when folded.
  Addr unfolded = AddrFromIP(mapped, 80, false);
  ASSERT_EQ(unfolded.size(), 19u);
  EXPECT_EQ(unfolded.Bytes()[0], kAtypIPv6);
  // Three bytes are neither an IPv4 nor an IPv6 address, so the result is empty.
  EXPECT_FALSE(AddrFromIP(B({1, 2, 3}), 80, true));
}

TEST(Socks5Addr, FromEndpoints) {
  using common::net::Address;
  using lib::netip::MustParseAddrPort;
  // The mapped endpoint: ParseAddr folds it to IPv4, AddrFromStdAddrPort keeps IPv6.
  EXPECT_EQ(ParseAddr("[::ffff:1.2.3.4]:80").size(), 7u);
  Addr std_mapped = AddrFromStdAddrPort(MustParseAddrPort("[::ffff:1.2.3.4]:80"));
  EXPECT_EQ(AsBytes(std_mapped), B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 80}));
  EXPECT_EQ(AsBytes(AddrFromStdAddrPort(MustParseAddrPort("10.0.0.1:53"))),
            B({1, 10, 0, 0, 1, 0, 53}));

  struct Case {
    Address in;
    std::string want;  // String() of the result, "" for none
  };
  // The IPv6 endpoint loses its zone here, whereas ParseAddr turns bracketed text with a zone into
  // a domain that keeps it.
  const std::vector<Case> cases = {
      {Address::IP("tcp", "127.0.0.1", 1080), "127.0.0.1:1080"},
      {Address::IP("tcp", "::ffff:10.1.2.3", 7), "10.1.2.3:7"},
      {Address::IP("udp", "fe80::1%eth0", 53), "[fe80::1]:53"},
      {Address::Domain("tcp", "example.com", 443), "example.com:443"},
      {Address::Custom("pipe", "pipe"), ""},
      {Address(), ""},
  };
  for (const auto& c : cases) {
    Addr a = ParseAddrToSocksAddr(c.in);
    // Emptiness is tested separately because String() prints an empty address as ":", not as "".
    EXPECT_EQ(a ? a.String() : "", c.want) << c.in.String();
  }
  // The text alone cannot show the folding, since a mapped type 4 address also prints as dotted
  // IPv4. A size of 7 proves that type 1 was chosen.
  EXPECT_EQ(ParseAddrToSocksAddr(Address::IP("tcp", "::ffff:10.1.2.3", 7)).size(), 7u);
}

TEST(Socks5Addr, UDPAddr) {
  EXPECT_EQ(ParseAddr("1.2.3.4:53").UDPAddr(), lib::netip::MustParseAddrPort("1.2.3.4:53"));
  EXPECT_EQ(ParseAddr("[2001:db8::1]:443").UDPAddr(),
            lib::netip::MustParseAddrPort("[2001:db8::1]:443"));
  // A domain has no IP to return, and this call does not resolve names.
  EXPECT_FALSE(ParseAddr("example.com:53").UDPAddr().IsValid());
  EXPECT_FALSE(Addr().UDPAddr().IsValid());
}

TEST(Socks5Addr, CopiesOfOwnedAddressesAreIndependent) {
  Addr a = ParseAddr("example.com:443");
  // The copy has to come before the move, which leaves a empty.
  Addr b = a;
  Addr c = std::move(a);
  // Different pointers with equal contents show that the copy has its own bytes and does not view
  // those of the original.
  EXPECT_NE(b.data(), c.data());
  EXPECT_EQ(b, c);
  Bytes storage = B({1, 9, 9, 9, 9, 0, 1});
  Addr view = SplitAddr(storage);
  Addr kept = view.Clone();
  storage[1] = 8;
  EXPECT_EQ(view.String(), "8.9.9.9:1");
  EXPECT_EQ(kept.String(), "9.9.9.9:1");
}

TEST(Socks5Addr, UDPPacketDecodeTable) {
  struct Case {
    Bytes in;
    std::string err;  // "" for success
    std::string addr;
    Bytes payload;
  };
  // The failing rows go through the checks in order: length, reserved bytes, fragment byte, then a
  // truncated address and an unknown type. In the last row the address takes 5 bytes after the
  // 3-byte header, so the payload starts at offset 8.
  const std::vector<Case> cases = {
      {B({0, 0, 0, 1}), "insufficient length of packet", "", {}},
      {B({0, 1, 0, 1, 1, 2, 3, 4, 0, 80}), "reserved fields should be zero", "", {}},
      {B({0, 0, 1, 1, 1, 2, 3, 4, 0, 80}), "discarding fragmented payload", "", {}},
      {B({0, 0, 0, 1, 1, 2, 3, 4, 0}), "failed to read UDP header", "", {}},
      {B({0, 0, 0, 2, 1, 2, 3, 4, 0, 80}), "failed to read UDP header", "", {}},
      {B({0, 0, 0, 1, 1, 2, 3, 4, 0, 80}), "", "1.2.3.4:80", {}},
      {B({0, 0, 0, 3, 1, 'x', 0, 53, 'h', 'i'}), "", "x:53", B({'h', 'i'})},
  };
  for (const auto& c : cases) {
    auto r = DecodeUDPPacket(c.in);
    if (!c.err.empty()) {
      // An ASSERT, so the test stops before error() is called on a successful result.
      ASSERT_FALSE(r) << testing::PrintToString(c.in);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->addr.String(), c.addr);
    EXPECT_EQ(Bytes(r->payload.begin(), r->payload.end()), c.payload);
    // The address must point into the datagram, right after the 3 header bytes.
    EXPECT_EQ(r->addr.data(), c.in.data() + 3);
  }
}

TEST(Socks5Addr, UDPPacketEncodeRoundTrips) {
  const Bytes payload = B({'p', 'i', 'n', 'g'});
  auto enc = EncodeUDPPacket(ParseAddr("[2001:db8::5]:5353"), payload);
  ASSERT_TRUE(enc);
  // The decoded address and payload are views into *enc, so enc must outlive dec.
  auto dec = DecodeUDPPacket(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->addr.String(), "[2001:db8::5]:5353");
  EXPECT_EQ(Bytes(dec->payload.begin(), dec->payload.end()), payload);

  auto bad = EncodeUDPPacket(Addr(), payload);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "address is invalid");
}

TEST(Socks5Addr, ReplyErrorTexts) {
  EXPECT_EQ(ErrCommandNotSupported().Message(), "SOCKS error: 7");
  EXPECT_EQ(ErrAddressNotSupported().Message(), "SOCKS error: 8");
  // Is must tell the two sentinels apart, so that callers can branch on which one they got.
  EXPECT_FALSE(Is(ErrCommandNotSupported(), ErrAddressNotSupported()));
}

}  // namespace
}  // namespace tarvok::transport::socks5
