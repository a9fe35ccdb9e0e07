/*
 * Checks range lists from text to use: parsing and its refusals, the part limit, the list form
 * without that limit, then checking, walking, merging and printing. Many expectations are written
 * as the text String prints, so a change to String shows up in several tests at once.
 */
#include "common/utils/ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvok::common::utils {
namespace {

using Ports = IntRanges<uint16_t>;

// "lo-hi" pairs as printed by String, for compact expectations.
std::string Dump(const Ports& r) { return r.String(); }

TEST(IntRanges, ParsesTexts) {
  struct Case {
    std::string text;
    std::string want;  // String of the result
    size_t count;      // number of ranges kept
  };
  // Separators alone give only empty parts, which are skipped, so "/" ends as the empty list and
  // prints "*". "[1000-2000]" is cut at the dash into "[1000" and "2000]", and each piece then
  // loses its bracket.
  const std::vector<Case> cases = {
      {"", "*", 0},
      {"   ", "*", 0},
      {"*", "*", 0},
      {" * ", "*", 0},
      {"/", "*", 0},
      {",,", "*", 0},
      {"80", "80", 1},
      {"80 , 443", "80/443", 2},
      {"80/443/8000-9000", "80/443/8000-9000", 3},
      {"200-299,301", "200-299/301", 2},
      {"80//443", "80/443", 2},
      {"[1000-2000]", "1000-2000", 1},
      {"1000 - 2000", "1000-2000", 1},
      {"2000-1000", "1000-2000", 1},
      {"443-80", "80-443", 1},
      {"007", "7", 1},
      {"0-65535", "0-65535", 1},
      {"443,443", "443/443", 2},  // neither merged nor de-duplicated
      {"9000-8000/80", "8000-9000/80", 2},  // kept in text order
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    ASSERT_TRUE(r) << "'" << c.text << "': " << r.error().Message();
    EXPECT_EQ(Dump(*r), c.want) << c.text;
    EXPECT_EQ(r->Ranges().size(), c.count) << c.text;
  }
}

TEST(IntRanges, RefusesBadTexts) {
  // These fail at different steps: "1-2-3" in SplitRange for its second dash, "-5" and "5-" for an
  // empty piece, and "80 443" because blanks are trimmed only at the ends of a number.
  const std::vector<std::string> bad = {
      "1-2-3", "-5", "5-", "abc", "80,\t443", "+80", "0x50", "1.5", "80 443",
      // Out of the width: refused, never cut to the low bits.
      "65536", "70000", "1-70000", "18446744073709551616", "99999999999999999999",
  };
  for (const auto& text : bad) {
    auto r = NewUnsignedRanges<uint16_t>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), "intRanges error") << text;
    EXPECT_TRUE(Is(r.error(), ErrIntRanges())) << text;
  }
  auto dscp = NewUnsignedRanges<uint8_t>("256");
  ASSERT_FALSE(dscp);
  EXPECT_TRUE(Is(dscp.error(), ErrIntRanges()));
  auto dscp_ok = NewUnsignedRanges<uint8_t>("0-63/255");
  ASSERT_TRUE(dscp_ok);
  EXPECT_EQ(dscp_ok->String(), "0-63/255");
  // The largest 64-bit value just fits: before the last digit v is 1844674407370955161, which
  // equals (max - 5) / 10.
  auto wide = NewUnsignedRanges<uint64_t>("18446744073709551615");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->String(), "18446744073709551615");
}

TEST(IntRanges, PartLimit) {
  auto join = [](int n, const std::string& part) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "/" : "") + (part.empty() ? "" : part + std::to_string(i));
    return s;
  };
  // join(28, "1") gives "10/11/.../127", 28 distinct numbers that all fit 16 bits, so only the
  // count could cause a refusal.
  auto ok = NewUnsignedRanges<uint16_t>(join(28, "1"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Ranges().size(), 28u);

  const std::string too_many =
      "intRanges error, too many ranges to use, maximum support 28 ranges";
  auto r29 = NewUnsignedRanges<uint16_t>(join(29, "1"));
  ASSERT_FALSE(r29);
  EXPECT_EQ(r29.error().Message(), too_many);
  // The longer message wraps the sentinel, so Is still finds it though the text differs.
  EXPECT_TRUE(Is(r29.error(), ErrIntRanges()));
  // Empty parts count toward the limit: 28 separators make 29 parts.
  auto mostly_empty = NewUnsignedRanges<uint16_t>("80" + std::string(28, ','));
  ASSERT_FALSE(mostly_empty);
  EXPECT_EQ(mostly_empty.error().Message(), too_many);
}

TEST(IntRanges, FromList) {
  auto r = NewUnsignedRangesFromList<uint16_t>(std::vector<std::string>{"80", "", "443-8443"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->String(), "80/443-8443");
  // No "*", no splitting at separators, no limit.
  for (std::string bad : {"*", "80/443", "80,443"}) {
    // Each element reaches the number parser whole, where "*", "/" and "," are not digits.
    EXPECT_FALSE(NewUnsignedRangesFromList<uint16_t>(std::vector<std::string>{bad})) << bad;
  }
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(std::to_string(1000 + i));
  auto many = NewUnsignedRangesFromList<uint16_t>(forty);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->Ranges().size(), 40u);
  // A failure gives no partial list.
  auto partial = NewUnsignedRangesFromList<uint16_t>(std::vector<std::string>{"80", "x"});
  EXPECT_FALSE(partial);
}

TEST(IntRanges, CheckAndWalk) {
  Ports all;
  EXPECT_TRUE(all.Check(0));
  EXPECT_TRUE(all.Check(65535));
  auto r = *NewUnsignedRanges<uint16_t>("80/8000-8002");
  EXPECT_TRUE(r.Check(80));
  EXPECT_TRUE(r.Check(8002));
  EXPECT_FALSE(r.Check(81));

  std::vector<uint16_t> seen;
  r.Range([&](uint16_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{80, 8000, 8001, 8002}));

  // The top of the width is visited once, without wrapping to 0.
  seen.clear();
  Ports top({NewRange<uint16_t>(65534, 65535), NewRange<uint16_t>(1, 1)});
  top.Range([&](uint16_t v) {
    seen.push_back(v);
    // False at 65535 ends the whole walk and not just the first range, so the 1 of the second is
    // never seen.
    return v != 65535;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{65534, 65535}));

  int calls = 0;
  // The comma counts the call and then returns false, so the walk stops after 80.
  r.Range([&](uint16_t) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
}

TEST(IntRanges, Merge) {
  using Wide = IntRanges<uint64_t>;
  auto make = [](std::vector<std::pair<uint64_t, uint64_t>> pairs) {
    std::vector<Range<uint64_t>> out;
    for (auto [a, b] : pairs) out.push_back(NewRange(a, b));
    return Wide(out);
  };
  // Once sorted, each range starts one past the end before it (4 after 3, 5 after 4, 11 after 10,
  // 12 after 11), so adjacency alone joins them all.
  EXPECT_EQ(make({{5, 10}, {1, 3}, {4, 4}, {12, 15}, {11, 11}}).Merge().String(), "1-15");
  // 4 is more than 2 + 1, so the gap at 3 keeps the ranges apart.
  EXPECT_EQ(make({{4, 5}, {1, 2}}).Merge().String(), "1-2/4-5");
  // An end at the type's maximum stops the merge loop, because end + 1 would wrap to 0 and 3 would
  // seem to lie beyond it; the ranges after it are dropped as covered.
  EXPECT_EQ(make({{3, 3}, {0, UINT64_MAX}}).Merge().String(), "0-18446744073709551615");
  EXPECT_EQ(make({{0, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}, {7, 9}}).Merge().String(),
            "0-18446744073709551615");
  EXPECT_TRUE(Wide().Merge().Empty());
  auto list = make({{9, 9}, {1, 1}});
  auto merged = list.Merge();
  EXPECT_EQ(merged.String(), "1/9");
  EXPECT_EQ(list.String(), "1/9") << "merged in place";
}

TEST(IntRanges, Strings) {
  EXPECT_EQ(Ports({NewRange<uint16_t>(7, 7)}).String(), "7");
  EXPECT_EQ(Ports({NewRange<uint16_t>(1, 2), NewRange<uint16_t>(5, 5)}).String(), "1-2/5");
  EXPECT_EQ(NewRange<uint16_t>(9, 3).Start(), 3);
  EXPECT_TRUE(NewRange<uint16_t>(9, 3).Contains(9));
}

}  // namespace
}  // namespace tarvok::common::utils
