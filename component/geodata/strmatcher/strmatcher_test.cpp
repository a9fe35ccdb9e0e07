/*
 * Pins the behaviour of the text matchers through tables of pattern, text and expected answer. The
 * first test takes the single matchers one by one; the next two fill the automaton and the hash
 * group in the order they need, adding patterns, building once and then matching. The last checks
 * the two hash functions against fixed values and against small changes of seed or text. Table
 * rows print their text on failure, so a broken row can be told from its neighbours.
 */
#include "component/geodata/strmatcher/strmatcher.h"

#include <gtest/gtest.h>

namespace tarvok::component::geodata::strmatcher {
namespace {

TEST(Matchers, SinglePatternTable) {
  struct Case {
    Type type;
    std::string pattern;
    std::string text;
    bool match;
  };
  // Near misses sit beside the hits: "badexample.com" ends in the domain's text but has no dot
  // before it, and "EXAMPLE.com" differs only in case, which the single matchers do not fold. The
  // anchor in "^ad[0-9]+" rejects a leading "x.", while the bare "track" is found in mid-text.
  const Case cases[] = {
      {Type::kFull, "example.com", "example.com", true},
      {Type::kFull, "example.com", "a.example.com", false},
      {Type::kFull, "example.com", "EXAMPLE.com", false},
      {Type::kSubstr, "ample", "example.com", true},
      {Type::kSubstr, "ample", "exampl.com", false},
      {Type::kDomain, "example.com", "example.com", true},
      {Type::kDomain, "example.com", "a.b.example.com", true},
      {Type::kDomain, "example.com", "badexample.com", false},
      {Type::kDomain, "example.com", "com", false},
      {Type::kRegex, "^ad[0-9]+\\.", "ad12.example.com", true},
      {Type::kRegex, "^ad[0-9]+\\.", "x.ad12.example.com", false},
      {Type::kRegex, "track", "a.tracker.net", true},
  };
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    // A failed New holds no matcher, so the test stops here rather than dereference it in the next
    // line.
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->Match(c.text), c.match) << c.pattern << " / " << c.text;
  }
  EXPECT_EQ((*New(Type::kFull, "a"))->String(), "full:a");
  EXPECT_EQ((*New(Type::kSubstr, "a"))->String(), "keyword:a");
  EXPECT_EQ((*New(Type::kDomain, "a"))->String(), "domain:a");
  EXPECT_EQ((*New(Type::kRegex, "a+"))->String(), "regexp:a+");
  EXPECT_FALSE(New(Type::kRegex, "(unclosed"));
}

TEST(ACAutomaton, KeywordsAndDomains) {
  struct Case {
    std::vector<std::pair<std::string, Type>> patterns;
    std::string text;
    bool match;
  };
  // The first row needs a failure link. Read from its end, "xbc" follows c and b on the way to
  // "abc" and then meets x; the pattern "b" is seen only because it ends along the failure link of
  // the node for "cb".
  const Case cases[] = {
      {{{"b", Type::kSubstr}, {"abc", Type::kSubstr}}, "xbc", true},
      {{{"abc", Type::kSubstr}}, "xxABCxx", true},  // letters fold
      {{{"abc", Type::kSubstr}}, "ab", false},
      // Other bytes are symbols of their own: no false hits on "/" or "@".
      {{{"a", Type::kSubstr}}, "x/y", false},
      {{{"a", Type::kSubstr}}, "user@host", false},
      {{{"a b", Type::kSubstr}}, "a@b", false},
      {{{"a/b", Type::kSubstr}}, "xa/by", true},
      {{{"a/b", Type::kSubstr}}, "xaabby", false},
      {{{"caf\xc3\xa9", Type::kSubstr}}, "un-caf\xc3\xa9.fr", true},
      {{{"caf\xc3\xa9", Type::kSubstr}}, "caf\xc3\xa8", false},
      {{{"x", Type::kSubstr}}, "\xff\xfe\x80x", true},
      {{{"x", Type::kSubstr}}, "\xff\xfe\x80", false},
      {{{"example.com", Type::kDomain}}, "example.com", true},
      {{{"example.com", Type::kDomain}}, "a.example.com", true},
      {{{"example.com", Type::kDomain}}, "aexample.com", false},
      {{{"example.com", Type::kFull}}, "example.com", true},
      {{{"example.com", Type::kFull}}, "a.example.com", false},
      {{{"she", Type::kSubstr}, {"he", Type::kSubstr}, {"hers", Type::kSubstr}}, "ushers", true},
      {{{"she", Type::kSubstr}, {"hers", Type::kSubstr}}, "sher", true},
      {{{"hers", Type::kSubstr}}, "herx", false},
  };
  for (const auto& c : cases) {
    // A fresh automaton for each row, since patterns cannot be added after Build.
    ACAutomaton ac;
    for (const auto& [p, t] : c.patterns) ac.Add(p, t);
    ac.Build();
    EXPECT_EQ(ac.Match(c.text), c.match) << c.patterns.front().first << " / " << c.text;
  }
  // Without Build even the exact pattern text gives a plain false.
  ACAutomaton unbuilt;
  unbuilt.Add("a", Type::kSubstr);
  EXPECT_FALSE(unbuilt.Match("a"));
}

TEST(MphMatcherGroup, FullDomainKeywordRegex) {
  MphMatcherGroup g;
  // The pattern has upper-case letters and the texts below do not, so a hit shows that the group
  // lowers its patterns. Match itself takes the text as it is.
  ASSERT_EQ(*g.AddPattern("Example.COM", Type::kDomain), 1u);
  ASSERT_TRUE(g.AddPattern("exact.org", Type::kFull));
  ASSERT_TRUE(g.AddPattern("exact.org", Type::kFull));  // stored once
  ASSERT_TRUE(g.AddPattern("example.com", Type::kFull));  // shares the bare entry
  ASSERT_TRUE(g.AddPattern("tracker", Type::kSubstr));
  ASSERT_TRUE(g.AddPattern("^ads?[0-9]+\\.", Type::kRegex));
  // The compile error is reported and the group stays usable: the patterns after it are added and
  // built as usual.
  EXPECT_FALSE(g.AddPattern("(bad", Type::kRegex));
  // A domain stores two texts, the name and "." plus the name. With "example.com", ".example.com"
  // and "exact.org" that makes 200 * 2 + 3 = 403 texts to place. "n200.net" below is the first
  // name past the range.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(g.AddPattern("n" + std::to_string(i) + ".net", Type::kDomain));
  g.Build();
  struct Case {
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {"example.com", true},      {"a.b.example.com", true}, {"badexample.com", false},
      {"exact.org", true},        {"a.exact.org", false},    {"x.tracker.io", true},
      {"ad12.z", true},           {"zad12.z", false},        {"n150.net", true},
      {"q.n199.net", true},       {"n200.net", false},       {"empty___", false},
      {"", false},                {"com", false},
  };
  for (const auto& c : cases) {
    auto got = g.Match(c.text);
    EXPECT_EQ(!got.empty(), c.match) << c.text;
    if (!got.empty()) {
      EXPECT_EQ(got, std::vector<uint32_t>{1});
    }
  }
}

TEST(MphMatcherGroup, OnlyKeywordsAndRegexesStillHaveTables) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("b", Type::kSubstr));
  ASSERT_TRUE(g.AddPattern("abc", Type::kSubstr));
  ASSERT_TRUE(g.AddPattern("^z", Type::kRegex));
  g.Build();
  EXPECT_FALSE(g.Match("xbc").empty());
  EXPECT_FALSE(g.Match("zed").empty());
  EXPECT_TRUE(g.Match("empty___").empty());  // the stand-in entry matches nothing
  EXPECT_TRUE(g.Match("xyz").empty());

  // With no pattern at all, Build must still leave tables that Match can probe without a hit.
  MphMatcherGroup empty;
  empty.Build();
  EXPECT_TRUE(empty.Match("empty___").empty());
  EXPECT_TRUE(empty.Match("a").empty());
}

TEST(Hashes, FixedValues) {
  EXPECT_EQ(RollingHash(""), 0u);
  // The hash starts at 0, so the first byte taken is added alone: 0 * 16777619 + 97.
  EXPECT_EQ(RollingHash("a"), 97u);
  // "ab" from its last byte: 98 * 16777619 + 97 (mod 2^32).
  EXPECT_EQ(RollingHash("ab"), static_cast<uint32_t>(98u * 16777619u + 97u));
  // Every length class of the fallback hash gives a value that depends on
  // the seed and the text; equal inputs give equal values.
  for (size_t len : {0, 1, 3, 4, 8, 9, 16, 17, 31, 32, 33, 64, 100}) {
    std::string s(len, 'x');
    EXPECT_EQ(StrHashFallback(s, 7), StrHashFallback(s, 7)) << len;
    EXPECT_NE(StrHashFallback(s, 7), StrHashFallback(s, 8)) << len;
    // The empty text has no last byte to change; t[len - 1] would index before its start.
    if (len > 0) {
      std::string t = s;
      t[len - 1] = 'y';
      EXPECT_NE(StrHashFallback(s, 7), StrHashFallback(t, 7)) << len;
    }
  }
}

}  // namespace
}  // namespace tarvok::component::geodata::strmatcher
