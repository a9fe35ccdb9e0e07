/*
 * Drives compiling, searching and replacing through the public interface, and reads the per-thread
 * result code where a false Search alone cannot tell a limit hit from a plain miss. The two tables
 * compile a new expression for each row; a failed ASSERT leaves the whole test, so later rows then
 * go unchecked.
 */
#include "lib/regexp/regexp.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvok::lib::regexp {
namespace {

TEST(Regexp, SearchTable) {
  struct Case {
    std::string_view pattern;
    bool case_insensitive;
    std::string_view subject;
    bool want;
  };
  const Case cases[] = {
      {R"(^A\.example\.com$)", true, "a.example.com", true},
      {R"(^A\.example\.com$)", false, "a.example.com", false},
      {"example", false, "www.example.com", true},  // unanchored: anywhere
      {"^example", false, "www.example.com", false},
      {".*", false, "", true},
      {"a{1,3}b", false, "xaab", true},
      {"^(a|b)\\.com$", false, "b.com", true},
      {"^chrome", true, "Chrome Renderer", true},
      {"^.$", false, "\xc3\xa4", true},        // one character, two bytes
      {"x", false, "\xff\xfex", true},         // invalid UTF-8 is still searched
  };
  for (const auto& c : cases) {
    auto re = Regexp::Compile(c.pattern, {.case_insensitive = c.case_insensitive});
    ASSERT_TRUE(re) << c.pattern << ": " << re.error().Message();
    EXPECT_EQ((*re)->Search(c.subject), c.want) << c.pattern << " vs " << c.subject;
    EXPECT_EQ((*re)->Pattern(), c.pattern);
  }
}

TEST(Regexp, CompileErrorCarriesEngineMessage) {
  auto re = Regexp::Compile("(abc");
  ASSERT_FALSE(re);
  EXPECT_NE(re.error().Message().find("missing closing parenthesis"), std::string::npos)
      << re.error().Message();
}

TEST(Regexp, CatastrophicBacktrackingHitsLimitAndIsNoMatch) {
  // Nested quantifiers with a failing tail: exponential without a limit.
  auto re = Regexp::Compile("^(a|aa)+$", {.match_limit = 10'000});
  ASSERT_TRUE(re);
  // The 64 letters split into ones and twos in about 1.7e13 ways, and the final "b" defeats each
  // split, so 10'000 steps run out long before the search could finish.
  std::string subject(64, 'a');
  subject += 'b';
  EXPECT_FALSE((*re)->Search(subject));
  // Read before the next Search on this thread, which overwrites the code.
  EXPECT_EQ(detail::LastSearchCode(), detail::MatchLimitCode());
  // The same expression still matches what it should.
  EXPECT_TRUE((*re)->Search("aaaa"));
}

TEST(Regexp, SharedAcrossThreads) {
  auto re = Regexp::Compile("^[a-z]+\\.com$");
  ASSERT_TRUE(re);
  std::vector<std::thread> threads;
  // One element per thread, so the counts need no lock; they are read after the joins.
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Odd i gives "abc.com", which matches; even i gives capitals, which a case-sensitive [a-z]
      // refuses. That makes 500 hits in 1000 searches.
      for (int i = 0; i < 1000; ++i) hits[t] += (*re)->Search(i % 2 ? "abc.com" : "ABC.com");
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 500);
}

}  // namespace
}  // namespace tarvok::lib::regexp

namespace tarvok::lib::regexp {
namespace {

TEST(Regexp, ReplaceAll) {
  struct Case {
    std::string pattern, subject, replacement, want;
  };
  // The empty pattern matches at offsets 0, 1 and 2 of "ab", hence three dashes. In the last row
  // the first buffer is 200 + 2 + 16 = 218 bytes, too short for 400, so the second attempt is
  // exercised.
  const std::vector<Case> cases = {
      {"HK", "HK-01 HK", "Hong Kong", "Hong Kong-01 Hong Kong"},
      {"^(\\w+)-(\\d+)$", "HK-01", "$2 ${1}", "01 HK"},
      {"(?<cc>[A-Z]{2})", "JP x", "[${cc}]", "[JP] x"},
      {"a(b)?", "a", "<$1>", "<>"},          // a group that took no part is empty
      {"x", "none", "y", "none"},
      {"", "ab", "-", "-a-b-"},
      {"é", "café é", "e", "cafe e"},
      {"a", std::string(200, 'a'), "bb", std::string(400, 'b')},  // output longer than the guess
  };
  for (const auto& c : cases) {
    auto re = Regexp::Compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    auto got = (*re)->ReplaceAll(c.subject, c.replacement);
    ASSERT_TRUE(got) << c.pattern << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
  auto re = Regexp::Compile("a");
  // The group reference is never closed, so the replacement text itself is rejected although the
  // pattern matches.
  EXPECT_FALSE((*re)->ReplaceAll("a", "${"));
}

}  // namespace
}  // namespace tarvok::lib::regexp
