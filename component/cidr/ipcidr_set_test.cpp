/*
 * Checks IpCidrSet from prefix text to lookups, and ReadIpCidrSet on hand-built byte strings.
 * Build adds the prefixes and calls Merge before a test looks anything up, and the lookup, range
 * and prefix checks then run on the merged set. Body does the same job for the packed form: it
 * writes the bytes that ReadIpCidrSet must read or refuse. The two ways in treat mapped addresses
 * differently: a mapped prefix given as text stays IPv6, while a mapped range in the packed form
 * becomes IPv4.
 */
#include "component/cidr/ipcidr_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvok::component::cidr {
namespace {

namespace netip = lib::netip;

// Uses EXPECT because ASSERT returns without a value, which does not compile in a function that
// returns a set. A refused prefix is reported with its text and the rest are still added. Merge
// comes after the last one, so prefixes may be given unsorted and overlapping.
std::shared_ptr<IpCidrSet> Build(const std::vector<std::string>& prefixes) {
  auto set = std::make_shared<IpCidrSet>();
  for (const auto& p : prefixes) EXPECT_TRUE(set->AddIpCidrForString(p)) << p;
  EXPECT_TRUE(set->Merge());
  return set;
}

TEST(IpCidrSet, Lookups) {
  struct Case {
    std::vector<std::string> prefixes;
    std::string addr;  // "" for the invalid address
    bool contained;
  };
  const Case cases[] = {
      {{"10.0.0.0/8"}, "10.2.3.4", true},
      {{"10.0.0.0/8"}, "10.255.255.255", true},
      {{"10.0.0.0/8"}, "11.0.0.0", false},
      {{"10.0.0.0/8"}, "9.255.255.255", false},
      {{"10.0.0.0/8"}, "::ffff:10.2.3.4", false},  // mapped stays IPv6
      {{"10.0.0.0/8"}, "", false},
      {{"::ffff:10.0.0.0/104"}, "10.2.3.4", false},
      {{"::ffff:10.0.0.0/104"}, "::ffff:10.2.3.4", true},
      {{"::/0"}, "2001:db8::1", true},
      {{"::/0"}, "::", true},
      {{"::/0"}, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {{"::/0"}, "1.2.3.4", false},
      {{"0.0.0.0/0"}, "255.255.255.255", true},
      {{"0.0.0.0/0"}, "::1", false},
      {{"192.168.1.7/24"}, "192.168.1.0", true},
      {{"192.168.1.7/24"}, "192.168.1.255", true},
      {{"192.168.1.7/24"}, "192.168.2.0", false},
      {{"fe80::/10"}, "fe80::1%eth0", true},  // the zone is not part of the match
      {{"1.1.1.1/32", "3.3.3.3/32", "2.2.2.2/32"}, "2.2.2.2", true},
      {{"1.1.1.1/32", "3.3.3.3/32", "2.2.2.2/32"}, "2.2.2.3", false},
      {{"2001:db8::/32", "10.0.0.0/8"}, "2001:db8:ffff::1", true},
  };
  for (const auto& c : cases) {
    auto set = Build(c.prefixes);
    netip::Addr a = c.addr.empty() ? netip::Addr() : netip::MustParseAddr(c.addr);
    // Both lookups must agree on each case, including the invalid address, which no set contains.
    EXPECT_EQ(set->IsContain(a), c.contained) << c.prefixes.front() << " / " << c.addr;
    EXPECT_EQ(set->MatchIp(a), c.contained) << c.prefixes.front() << " / " << c.addr;
  }
}

TEST(IpCidrSet, MergeJoinsOverlappingAndAdjacent) {
  auto set = Build({"11.0.0.0/8", "10.1.0.0/16", "10.0.0.0/8", "12.0.0.1/32", "2001:db8::/33",
                    "2001:db8:8000::/33", "::/128", "::1/128"});
  auto ranges = set->ToIPSet().Ranges();
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0], (IPRange{netip::MustParseAddr("10.0.0.0"), netip::MustParseAddr("11.255.255.255")}));
  EXPECT_EQ(ranges[1], (IPRange{netip::MustParseAddr("12.0.0.1"), netip::MustParseAddr("12.0.0.1")}));
  EXPECT_EQ(ranges[2], (IPRange{netip::MustParseAddr("::"), netip::MustParseAddr("::1")}));
  EXPECT_EQ(ranges[3], (IPRange{netip::MustParseAddr("2001:db8::"),
                                netip::MustParseAddr("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff")}));
  auto prefixes = set->ToIPSet().Prefixes();
  std::vector<std::string> texts;
  for (const auto& p : prefixes) texts.push_back(p.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.0/7", "12.0.0.1/32", "::/127", "2001:db8::/32"}));
}

TEST(IpCidrSet, EdgesOfTheAddressSpaceMerge) {
  auto set = Build({"255.255.255.255/32", "255.255.255.254/32", "0.0.0.0/0", "::/0", "ffff::/16"});
  EXPECT_EQ(set->RangeCount(), 2u);
  EXPECT_TRUE(set->IsContain(netip::MustParseAddr("255.255.255.255")));
  auto prefixes = set->ToIPSet().Prefixes();
  ASSERT_EQ(prefixes.size(), 2u);
  EXPECT_EQ(prefixes[0].String(), "0.0.0.0/0");
  EXPECT_EQ(prefixes[1].String(), "::/0");
}

TEST(IpCidrSet, RefusesWhatIsNotAPrefix) {
  IpCidrSet set;
  for (std::string_view bad : {"10.0.0.1", "10.0.0.0/33", "::/129", "fe80::/10%eth0", "x/8", ""}) {
    EXPECT_FALSE(set.AddIpCidrForString(bad)) << bad;
  }
  // A default-constructed Prefix is invalid, so this reaches the refusal without going through the
  // text parser.
  auto st = set.AddIpCidr(netip::Prefix());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "not valid ipcidr range: invalid Prefix");
  EXPECT_TRUE(set.IsEmpty());
  // Merge was not called here; a lookup in the empty set still answers false.
  EXPECT_FALSE(set.MatchIp(netip::MustParseAddr("10.0.0.1")));
  EXPECT_TRUE(IsEmpty(std::shared_ptr<const IpCidrSet>()));
}

// The body of the packed format: version, count, then 32 bytes per range.
std::string Body(uint8_t version, int64_t count, const std::vector<std::pair<std::string, std::string>>& ranges) {
  std::string out(1, static_cast<char>(version));
  // Writes the count as eight bytes, highest first. The unsigned cast lets a negative count
  // through unchanged as bits: -3 becomes seven 0xff bytes and 0xfd.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(static_cast<uint64_t>(count) >> (8 * i)));
  for (const auto& [a, b] : ranges) {
    for (const auto& t : {a, b}) {
      // As16 yields the mapped form for IPv4, so each end takes 16 bytes in either family.
      auto bytes = netip::MustParseAddr(t).As16();
      out.append(reinterpret_cast<const char*>(bytes.data()), 16);
    }
  }
  return out;
}

TEST(ReadIpCidrSet, ReadsMappedFormsAsIPv4) {
  std::string body = Body(1, 2, {{"::ffff:10.0.0.0", "::ffff:10.255.255.255"}, {"2001:db8::", "2001:db8::ff"}});
  body += "trailing bytes are not read";
  common::utils::BytesReader r(body);
  auto set = ReadIpCidrSet(r);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE((*set)->IsContain(netip::MustParseAddr("10.1.2.3")));
  EXPECT_FALSE((*set)->IsContain(netip::MustParseAddr("::ffff:10.1.2.3")));
  EXPECT_TRUE((*set)->IsContain(netip::MustParseAddr("2001:db8::80")));
  EXPECT_FALSE((*set)->IsContain(netip::MustParseAddr("2001:db8::100")));
}

TEST(ReadIpCidrSet, RefusesDamagedBodies) {
  // 41 bytes long: 1 for the version, 8 for the count and 32 for the range. Cutting at 5 lands in
  // the count, at 9 exactly between count and range, and at 30 inside the range.
  const std::string one = Body(1, 1, {{"10.0.0.0", "10.0.0.255"}});
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"version 2", Body(2, 1, {{"10.0.0.0", "10.0.0.255"}}), "version is invalid"},
      {"zero count", Body(1, 0, {}), "length is invalid"},
      {"negative count", Body(1, -3, {}), "length is invalid"},
      {"empty", "", "EOF"},
      {"cut in the count", one.substr(0, 5), "unexpected EOF"},
      {"count beyond the data", Body(1, int64_t{1} << 58, {{"10.0.0.0", "10.0.0.255"}}), "unexpected EOF"},
      {"no range after the count", one.substr(0, 9), "EOF"},
      {"cut in a range", one.substr(0, 30), "unexpected EOF"},
      {"unsorted", Body(1, 2, {{"10.1.0.0", "10.1.0.255"}, {"10.0.0.0", "10.0.0.255"}}),
       "ipcidr ranges are not ascending: 10.0.0.0 after 10.1.0.255"},
      {"overlapping", Body(1, 2, {{"10.0.0.0", "10.0.0.255"}, {"10.0.0.255", "10.0.1.0"}}),
       "ipcidr ranges are not ascending: 10.0.0.255 after 10.0.0.255"},
      {"IPv6 before IPv4", Body(1, 2, {{"::1", "::2"}, {"::ffff:10.0.0.0", "::ffff:10.0.0.1"}}),
       "ipcidr ranges are not ascending: 10.0.0.0 after ::2"},
      {"reversed", Body(1, 1, {{"10.0.0.9", "10.0.0.1"}}), "ipcidr range is reversed: 10.0.0.9-10.0.0.1"},
      {"mixed families", Body(1, 1, {{"::ffff:10.0.0.0", "::1"}}),
       "ipcidr range mixes address families: 10.0.0.0-::1"},
  };
  for (const auto& c : cases) {
    common::utils::BytesReader r(c.body);
    auto set = ReadIpCidrSet(r);
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error().Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tarvok::component::cidr
