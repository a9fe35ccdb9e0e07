/*
 * Checks the address, address-port and prefix types through their public interface: text in and
 * out, exact error wording, classification, stepping, masking, ordering and hashing. Many tests
 * walk a table, parse the text in each row and compare the result with literal text or flags, so a
 * fault in a parser or in String() can show up far from its own test. In the parsing loops an
 * ASSERT_ comes before the result is used and ends the test at once, while an EXPECT_ lets the
 * remaining rows run. Failure messages in the table loops include the row's input, which is how to
 * find the bad row. No state is shared between tests, so their order does not matter.
 */
#include "lib/netip/netip.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarvok::lib::netip {
namespace {

TEST(NetipAddr, ParseGoodAndCanonicalText) {
  struct Case {
    std::string in;
    std::string want;  // canonical text
    // The length follows the family the text was written in: IPv4-mapped rows expect 128, not 32,
    // because parsing does not unmap them.
    int bits;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"1.2.3.4", "1.2.3.4", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      // Octets of one, two and three digits in every place, zeros inside.
      {"10.0.100.9", "10.0.100.9", 32},
      {"9.99.250.100", "9.99.250.100", 32},
      {"192.168.1.20", "192.168.1.20", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      // One zero group is not shortened.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},
      // The longest run wins; on a tie the first.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 128},
      {"1:0:0:0:0:0:0:0", "1::", 128},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"::ffff:10.0.0.1%x", "::ffff:10.0.0.1%x", 128},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    // The message operands are evaluated only when the assertion fails, so error() is not called
    // on a successful result.
    ASSERT_TRUE(a) << c.in << ": " << a.error().Message();
    EXPECT_EQ(a->String(), c.want) << c.in;
    EXPECT_EQ(a->BitLen(), c.bits) << c.in;
    // The canonical text parses back to the same address.
    auto again = ParseAddr(a->String());
    ASSERT_TRUE(again) << c.want;
    // Compares address values rather than text, so a zone or a group lost on the way through
    // String() would show here even if the text looked plausible.
    EXPECT_EQ(*again, *a) << c.want;
  }
}

// Each expected string is the whole message: the quoted input, the reason and, for some faults,
// the unread text in (at "..."). Rewording an error in the parser means changing the matching rows
// here.
TEST(NetipAddr, ParseBadSaysWhatIsWrong) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The "at" text starts where the parser gave up: "1..2.3" stops after "1.", leaving ".2.3",
  // while an overlong group such as "12345" is reported from its first digit. Spaces are not
  // trimmed, so "::1 " fails. In the last row the input is one control byte, but the raw string
  // expects the four characters \x01, so quoting must escape it. A raw string ends at the first )"
  // pair; a message containing that pair needs a custom delimiter.
  const std::vector<Case> cases = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {".1.2.3", R"(ParseAddr(".1.2.3"): IPv4 field must have at least one digit (at ".1.2.3"))"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit (at "."))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"1.2.3.x", R"(ParseAddr("1.2.3.x"): unexpected character (at "x"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4:5:6:7:8::",
       R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::1",
       R"(ParseAddr("12345::1"): each colon-separated field must have at most 4 hex digits (at "12345::1"))"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {":1", R"(ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))"},
      {"1:g::", R"(ParseAddr("1:g::"): each colon-separated field must have at least one digit (at "g::"))"},
      {"::1 ", R"(ParseAddr("::1 "): unexpected character, want colon (at " "))"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"::1.2.3", R"(ParseAddr("::1.2.3"): IPv4 address too short)"},
      {"\x01", R"(ParseAddr("\x01"): unable to parse IP)"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    // When this fails the parse has succeeded, so reading the value is valid and shows what the
    // bad text was taken for.
    ASSERT_FALSE(a) << c.in << " parsed as " << a->String();
    EXPECT_EQ(a.error().Message(), c.want);
  }
  // The Must variant reports the same kind of bad text by throwing instead of returning an error.
  EXPECT_THROW(MustParseAddr("1.2.3"), std::invalid_argument);
}

TEST(NetipAddr, FourInSixIsItsOwnAddressUntilUnmapped) {
  Addr v4 = MustParseAddr("10.1.2.3");
  Addr mapped = MustParseAddr("::ffff:10.1.2.3");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(mapped.Unmap().String(), "10.1.2.3");
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(MustParseAddr("::1").Unmap(), MustParseAddr("::1"));
  // The zone goes with the IPv6 form.
  EXPECT_EQ(mapped.WithZone("eth0").Unmap(), v4);
  // Two near misses: the first has fffe in place of the ffff group, the second has a non-zero
  // leading group. All of the upper 96 bits must match for an address to count as IPv4-mapped.
  EXPECT_FALSE(MustParseAddr("::fffe:10.1.2.3").Is4In6());
  EXPECT_FALSE(MustParseAddr("1::ffff:10.1.2.3").Is4In6());

  // The extra parentheses are required: the preprocessor does not treat braces as grouping, so the
  // commas in the initializer would otherwise split the macro's arguments.
  EXPECT_EQ(v4.As4(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  // As16() loses the family, since an IPv4 address and its mapped twin give the same bytes.
  // From16() therefore returns the mapped address, and a caller that stored IPv4 this way has to
  // call Unmap() to get it back.
  EXPECT_EQ(v4.As16(), mapped.As16());
  EXPECT_EQ(Addr::From16(v4.As16()), mapped);
  EXPECT_THROW(MustParseAddr("::1").As4(), std::logic_error);
  EXPECT_THROW(Addr().As4(), std::logic_error);
}

// Bytes are in network order, the most significant first: 0x20, 0x01 become the group 2001.
TEST(NetipAddr, FromBytes) {
  const uint8_t four[] = {192, 168, 1, 1};
  const uint8_t sixteen[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(Addr::FromSlice(four)->String(), "192.168.1.1");
  EXPECT_EQ(Addr::FromSlice(sixteen)->String(), "2001:db8::1");
  // The family is chosen by length alone, so five bytes and an empty span yield no address rather
  // than a truncated or padded one.
  EXPECT_FALSE(Addr::FromSlice(five));
  EXPECT_FALSE(Addr::FromSlice({}));
  EXPECT_EQ(Addr::IPv4Unspecified().String(), "0.0.0.0");
  EXPECT_EQ(Addr::IPv6Unspecified().String(), "::");
  EXPECT_EQ(Addr::IPv6Loopback().String(), "::1");
}

TEST(NetipAddr, InvalidAddress) {
  Addr a;
  EXPECT_FALSE(a.IsValid());
  EXPECT_FALSE(a.Is4());
  EXPECT_FALSE(a.Is6());
  EXPECT_EQ(a.BitLen(), 0);
  EXPECT_EQ(a.String(), "invalid IP");
  EXPECT_FALSE(a.IsUnspecified());
  EXPECT_FALSE(a.IsGlobalUnicast());
  EXPECT_FALSE(a.Next().IsValid());
  EXPECT_EQ(a, Addr());
  EXPECT_LT(a, Addr::IPv4Unspecified());
  // A zone given to an address that cannot have one is ignored without an error.
  EXPECT_EQ(a.WithZone("eth0").Zone(), "");
  EXPECT_EQ(MustParseAddr("1.2.3.4").WithZone("eth0").Zone(), "");
}

// All eight predicates are folded into one bit mask and compared at once, so a row also proves
// that every predicate it does not name is false.
TEST(NetipAddr, Classification) {
  // The values must stay distinct powers of two. A failure prints the sum: 160 is 128 + 32, global
  // and private together.
  constexpr unsigned kLoop = 1, kMcast = 2, kLLMcast = 4, kIfMcast = 8, kLLUni = 16, kPriv = 32,
                     kUnspec = 64, kGlobal = 128;
  struct Case {
    std::string in;
    unsigned want;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", kUnspec},
      {"::", kUnspec},
      {"::ffff:0.0.0.0", 0},
      {"127.0.0.1", kLoop},
      {"127.255.0.9", kLoop},
      {"::1", kLoop},
      {"::ffff:127.0.0.1", kLoop},
      {"224.0.0.251", kMcast | kLLMcast},
      {"239.1.1.1", kMcast},
      {"ff02::1", kMcast | kLLMcast},
      {"ff01::1", kMcast | kIfMcast},
      {"ff05::2", kMcast},
      {"169.254.10.1", kLLUni},
      {"fe80::1", kLLUni},
      {"fe80::1%eth0", kLLUni},
      {"febf::1", kLLUni},
      {"fec0::1", kGlobal},
      {"10.0.0.1", kPriv | kGlobal},
      {"172.16.0.1", kPriv | kGlobal},
      {"172.31.255.255", kPriv | kGlobal},
      {"172.32.0.0", kGlobal},
      {"192.168.0.1", kPriv | kGlobal},
      {"::ffff:192.168.0.1", kPriv | kGlobal},
      {"fc00::1", kPriv | kGlobal},
      {"fdff::1", kPriv | kGlobal},
      {"fe00::1", kGlobal},
      {"8.8.8.8", kGlobal},
      {"2001:db8::1", kGlobal},
      {"255.255.255.255", 0},
  };
  for (const auto& c : cases) {
    Addr a = MustParseAddr(c.in);
    unsigned got = (a.IsLoopback() ? kLoop : 0) | (a.IsMulticast() ? kMcast : 0) |
                   (a.IsLinkLocalMulticast() ? kLLMcast : 0) |
                   (a.IsInterfaceLocalMulticast() ? kIfMcast : 0) |
                   (a.IsLinkLocalUnicast() ? kLLUni : 0) | (a.IsPrivate() ? kPriv : 0) |
                   (a.IsUnspecified() ? kUnspec : 0) | (a.IsGlobalUnicast() ? kGlobal : 0);
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(NetipAddr, NextAndPrevCarryAndStopAtTheEnds) {
  struct Case {
    std::string in, next, prev;  // "" = invalid
  };
  const std::vector<Case> cases = {
      {"1.2.3.255", "1.2.4.0", "1.2.3.254"},
      {"0.0.0.0", "0.0.0.1", ""},
      {"255.255.255.255", "", "255.255.255.254"},
      {"::", "::1", ""},
      {"::ffff:ffff:ffff", "::1:0:0:0", "::ffff:255.255.255.254"},
      {"0:0:0:0:ffff:ffff:ffff:ffff", "0:0:0:1::", "::ffff:ffff:ffff:fffe"},
      {"0:0:0:1::", "::1:0:0:0:1", "::ffff:ffff:ffff:ffff"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"fe80::1%eth0", "fe80::2%eth0", "fe80::%eth0"},
  };
  for (const auto& c : cases) {
    Addr a = MustParseAddr(c.in);
    Addr n = a.Next(), p = a.Prev();
    // An invalid address prints as "invalid IP", so it is turned into the table's empty string
    // before comparing.
    EXPECT_EQ(n.IsValid() ? n.String() : "", c.next) << c.in;
    EXPECT_EQ(p.IsValid() ? p.String() : "", c.prev) << c.in;
  }
}

TEST(NetipAddr, OrderingAndHashing) {
  // Sorted: invalid, IPv4 by value, IPv6 by value, zone last.
  const std::vector<Addr> sorted = {
      Addr(),
      MustParseAddr("0.0.0.0"),
      MustParseAddr("1.2.3.4"),
      MustParseAddr("255.255.255.255"),
      MustParseAddr("::"),
      MustParseAddr("::ffff:0.0.0.0"),
      MustParseAddr("fe80::1"),
      MustParseAddr("fe80::1%a"),
      MustParseAddr("fe80::1%b"),
      MustParseAddr("ff00::"),
  };
  // Compares every ordered pair, both ways round and each address with itself. Compare() must
  // return exactly -1, 0 or 1; another negative or positive number would fail.
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      EXPECT_EQ(sorted[i].Compare(sorted[j]), i < j ? -1 : (i > j ? 1 : 0))
          << sorted[i].String() << " vs " << sorted[j].String();
    }
  }
  std::unordered_set<Addr> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  // A different spelling of fe80::1%b. The lookup succeeds only if equal addresses have equal
  // hashes, whatever text they were parsed from.
  EXPECT_TRUE(set.contains(MustParseAddr("FE80:0::1%b")));
  std::map<Addr, int> ordered;
  ordered[MustParseAddr("::1")] = 1;
  ordered[MustParseAddr("1.1.1.1")] = 2;
  EXPECT_EQ(ordered.begin()->second, 2);
}

TEST(NetipAddrPort, ParseAndText) {
  struct Case {
    std::string in;
    std::string want;  // text, or the error message
    bool ok;
  };
  // The port may have leading zeros ("053" is 53), unlike a prefix length; 65536 is the first
  // value too large for 16 bits. "::1:80" is refused because without brackets it also reads as a
  // plain IPv6 address. When the address part is at fault, the inner ParseAddr message, quoting
  // only that part, follows the outer one, which quotes the whole input.
  const std::vector<Case> cases = {
      {"1.2.3.4:80", "1.2.3.4:80", true},
      {"0.0.0.0:0", "0.0.0.0:0", true},
      {"[::1]:65535", "[::1]:65535", true},
      {"[::1%eth0]:80", "[::1%eth0]:80", true},
      {"[::ffff:1.2.3.4]:443", "[::ffff:1.2.3.4]:443", true},
      {"[2001:DB8::0:1]:053", "[2001:db8::1]:53", true},
      {"1.2.3.4", R"(ParseAddrPort("1.2.3.4"): not an ip:port)", false},
      {"1.2.3.4:", R"(ParseAddrPort("1.2.3.4:"): missing port)", false},
      {"[::1]", R"(ParseAddrPort("[::1]"): missing port)", false},
      {"[::1]:", R"(ParseAddrPort("[::1]:"): missing port)", false},
      {"[::1:80", R"(ParseAddrPort("[::1:80"): missing ']' after IPv6 address)", false},
      {"[::1]x80", R"(ParseAddrPort("[::1]x80"): unexpected character after ']' (at "x80"))", false},
      {"1.2.3.4:65536", R"(ParseAddrPort("1.2.3.4:65536"): invalid port "65536")", false},
      {"1.2.3.4:-1", R"(ParseAddrPort("1.2.3.4:-1"): invalid port "-1")", false},
      {"1.2.3.4:http", R"(ParseAddrPort("1.2.3.4:http"): invalid port "http")", false},
      {"::1:80",
       R"(ParseAddrPort("::1:80"): IPv6 addresses must be surrounded by square brackets)", false},
      {"[1.2.3.4]:80",
       R"(ParseAddrPort("[1.2.3.4]:80"): square brackets can only be used with IPv6 addresses)",
       false},
      {"example.com:80",
       R"(ParseAddrPort("example.com:80"): ParseAddr("example.com"): unexpected character (at "example.com"))", false},
      {"1.2.3:80", R"(ParseAddrPort("1.2.3:80"): ParseAddr("1.2.3"): IPv4 address too short)",
       false},
  };
  for (const auto& c : cases) {
    auto ap = ParseAddrPort(c.in);
    if (c.ok) {
      ASSERT_TRUE(ap) << c.in << ": " << ap.error().Message();
      EXPECT_EQ(ap->String(), c.want);
      // Besides the text, the value must survive a second parse, zone and port included.
      EXPECT_EQ(*ParseAddrPort(ap->String()), *ap);
    } else {
      ASSERT_FALSE(ap) << c.in;
      EXPECT_EQ(ap.error().Message(), c.want);
    }
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_FALSE(AddrPort().IsValid());
  AddrPort ap = MustParseAddrPort("[fe80::1%eth0]:8080");
  EXPECT_EQ(ap.Addr().Zone(), "eth0");
  EXPECT_EQ(ap.Port(), 8080);
  EXPECT_LT(MustParseAddrPort("1.2.3.4:80"), MustParseAddrPort("1.2.3.4:81"));
  // The address outranks the port: .4 with port 81 still sorts before .5 with port 80.
  EXPECT_LT(MustParseAddrPort("1.2.3.4:81"), MustParseAddrPort("1.2.3.5:80"));
  // Exercises the fmt::formatter specialization from the header, which formats the String() text.
  EXPECT_EQ(fmt::format("{}", ap), "[fe80::1%eth0]:8080");
}

TEST(NetipPrefix, ParseAndText) {
  struct Case {
    std::string in;
    std::string want;  // text, or the error message
    bool ok;
  };
  // Malformed and too-large lengths get different errors. 99999999999 does not fit in a 32-bit
  // integer, yet it must be reported as out of range, not as bad bits, so the digits cannot simply
  // be handed to a conversion that fails on overflow. A mapped address takes an IPv6 length, hence
  // /120 for what would be /24 in IPv4.
  const std::vector<Case> cases = {
      {"10.1.2.3/8", "10.1.2.3/8", true},  // host bits kept until Masked
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"1.2.3.4/32", "1.2.3.4/32", true},
      {"2001:DB8::/32", "2001:db8::/32", true},
      {"::/0", "::/0", true},
      {"::ffff:1.2.3.0/120", "::ffff:1.2.3.0/120", true},
      {"1.2.3.4", R"(ParsePrefix("1.2.3.4"): no '/')", false},
      {"1.2.3.4/33", R"(ParsePrefix("1.2.3.4/33"): prefix length out of range)", false},
      {"::/129", R"(ParsePrefix("::/129"): prefix length out of range)", false},
      {"::/99999999999", R"(ParsePrefix("::/99999999999"): prefix length out of range)", false},
      {"1.2.3.4/", R"(ParsePrefix("1.2.3.4/"): bad bits after slash: "")", false},
      {"1.2.3.4/08", R"(ParsePrefix("1.2.3.4/08"): bad bits after slash: "08")", false},
      {"1.2.3.4/+8", R"(ParsePrefix("1.2.3.4/+8"): bad bits after slash: "+8")", false},
      {"1.2.3.4/-1", R"(ParsePrefix("1.2.3.4/-1"): bad bits after slash: "-1")", false},
      {"fe80::%eth0/64", R"(ParsePrefix("fe80::%eth0/64"): IPv6 zones cannot be present in a prefix)",
       false},
      {"1.2.3/24", R"(ParsePrefix("1.2.3/24"): ParseAddr("1.2.3"): IPv4 address too short)", false},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    if (c.ok) {
      ASSERT_TRUE(p) << c.in << ": " << p.error().Message();
      EXPECT_EQ(p->String(), c.want);
      EXPECT_EQ(*ParsePrefix(p->String()), *p);
    } else {
      ASSERT_FALSE(p) << c.in;
      EXPECT_EQ(p.error().Message(), c.want);
    }
  }
}

TEST(NetipPrefix, MaskingAndMembership) {
  struct Case {
    std::string prefix, masked;
    std::vector<std::string> inside, outside;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3/8", "10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0", "::ffff:10.1.2.3"}},
      {"192.168.1.77/26", "192.168.1.64/26", {"192.168.1.64", "192.168.1.127"}, {"192.168.1.128"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::", "::ffff:1.2.3.4"}},
      {"1.2.3.4/32", "1.2.3.4/32", {"1.2.3.4"}, {"1.2.3.5"}},
      {"2001:db8:ffff::1/33", "2001:db8:8000::/33", {"2001:db8:8000::", "2001:db8:ffff::"},
       {"2001:db8:7fff::", "1.2.3.4"}},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120", {"::ffff:1.2.3.255"}, {"1.2.3.4"}},
      {"fe80::1/64", "fe80::/64", {"fe80::ffff"}, {"fe80::1%eth0"}},
      {"::1/128", "::1/128", {"::1"}, {"::"}},
      {"8000::/1", "8000::/1", {"ffff::"}, {"7fff::"}},
      {"1:2:3:4:5:6:7:8/65", "1:2:3:4::/65", {"1:2:3:4:7fff::"}, {"1:2:3:4:8000::"}},
  };
  for (const auto& c : cases) {
    Prefix p = MustParsePrefix(c.prefix);
    EXPECT_EQ(p.Masked().String(), c.masked) << c.prefix;
    for (const auto& in : c.inside) {
      // Checked on the prefix as parsed and again once masked: host bits left in the prefix must
      // not affect membership.
      EXPECT_TRUE(p.Contains(MustParseAddr(in))) << c.prefix << " should hold " << in;
      EXPECT_TRUE(p.Masked().Contains(MustParseAddr(in))) << c.prefix << " should hold " << in;
    }
    for (const auto& out : c.outside) {
      EXPECT_FALSE(p.Contains(MustParseAddr(out))) << c.prefix << " should not hold " << out;
    }
  }
  EXPECT_FALSE(Prefix().Contains(Addr()));
  // Even a zero-length prefix, which matches every IPv4 address, does not hold the invalid
  // address.
  EXPECT_FALSE(MustParsePrefix("0.0.0.0/0").Contains(Addr()));
}

// The two ways to build a prefix differ: ToPrefix() clears host bits and returns an error for a
// bad length, while the constructor keeps host bits and signals a bad length through an invalid
// prefix.
TEST(NetipPrefix, FromAddrAndValidity) {
  Addr v4 = MustParseAddr("10.9.8.7");
  EXPECT_EQ(v4.ToPrefix(16)->String(), "10.9.0.0/16");
  EXPECT_EQ(v4.ToPrefix(0)->String(), "0.0.0.0/0");
  EXPECT_EQ(v4.ToPrefix(33).error().Message(), "prefix length 33 too large for IPv4");
  EXPECT_EQ(MustParseAddr("::1").ToPrefix(129).error().Message(),
            "prefix length 129 too large for IPv6");
  EXPECT_FALSE(v4.ToPrefix(-1));
  EXPECT_EQ(MustParseAddr("fe80::1%eth0").ToPrefix(64)->String(), "fe80::/64");
  // This call succeeds and holds an invalid Prefix, so a caller of ToPrefix() that may have an
  // invalid address must check IsValid() as well as the result.
  EXPECT_FALSE(Addr().ToPrefix(0)->IsValid());

  EXPECT_EQ(Prefix(MustParseAddr("fe80::1%eth0"), 64).String(), "fe80::1/64");
  EXPECT_FALSE(Prefix(v4, 33).IsValid());
  EXPECT_EQ(Prefix(v4, 33).Bits(), -1);
  EXPECT_FALSE(Prefix(v4, -1).IsValid());
  // Zero equals the invalid address's BitLen(), so a range check on the length alone would accept
  // this; the address must be checked too.
  EXPECT_FALSE(Prefix(Addr(), 0).IsValid());
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  // Equality compares the address as well as the length, so a rejected prefix must not hold on to
  // the address it was given.
  EXPECT_EQ(Prefix(v4, 33), Prefix());
  EXPECT_TRUE(Prefix(v4, 32).IsSingleIP());
  EXPECT_FALSE(Prefix(v4, 31).IsSingleIP());
}

TEST(NetipPrefix, Overlaps) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.1.0.0/16", "10.0.0.0/8", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},
      {"0.0.0.0/0", "1.2.3.4/32", true},
      {"1.2.3.4/32", "1.2.3.4/32", true},
      {"1.2.3.4/32", "1.2.3.5/32", false},
      {"0.0.0.0/0", "::/0", false},
      {"::ffff:0.0.0.0/96", "0.0.0.0/0", false},
      {"2001:db8::/32", "2001:db8:1::/48", true},
      {"2001:db8::/32", "2001:db9::/32", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParsePrefix(c.a).Overlaps(MustParsePrefix(c.b)), c.want) << c.a << " " << c.b;
  }
  EXPECT_FALSE(Prefix().Overlaps(MustParsePrefix("::/0")));
}

TEST(NetipPrefix, Ordering) {
  const std::vector<Prefix> sorted = {
      Prefix(),
      MustParsePrefix("10.0.0.0/8"),
      MustParsePrefix("1.0.0.0/16"),
      MustParsePrefix("2.0.0.0/16"),
      MustParsePrefix("::/0"),
      MustParsePrefix("::1/128"),
  };
  // Only neighbours are compared. Writing the bound as i + 1 < size() avoids size() - 1, which
  // would wrap around for an empty list.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << sorted[i].String() << " " << sorted[i + 1].String();
  }
  std::unordered_set<Prefix> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
}

}  // namespace
}  // namespace tarvok::lib::netip
