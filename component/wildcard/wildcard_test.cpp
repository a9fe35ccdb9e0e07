/*
 * Runs Match over a table of pattern, name and expected answer, covering stars, single-byte
 * wildcards, empty input and case.
 */
#include "component/wildcard/wildcard.h"

#include <gtest/gtest.h>

namespace tarvok::component::wildcard {
namespace {

TEST(Wildcard, Table) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool want;
  };
  // "a*b" against "abxb" needs the backtracking: the star first takes nothing and "b" matches at
  // index 1, but "xb" is left over. The scan retries from index 2, then 3, where the final "b"
  // matches and the name is used up.
  const Case cases[] = {
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"?.example.com", "a.example.com", true},
      {"?.example.com", "ab.example.com", false},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "abxb", true},
      {"a*b", "abx", false},
      {"a*", "a", true},
      {"*", "", true},
      {"*", "anything.at.all", true},
      {"", "", true},
      {"", "a", false},
      {"EXAMPLE.com", "example.com", false},
      {"example.com", "example.com", true},
      {"a**b", "ab", true},
      {"*a*b*", "xxaYYbzz", true},
      {"*a*b*", "xxbYYazz", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      // "?" is one byte, not one UTF-8 character.
      {"?", "\xc3\xa4", false},
      {"??", "\xc3\xa4", true},
      {"*.cn", "a.com.cn", true},
      {"www.*.com", "www.a.b.com", true},
      {"www.*.com", "www.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace tarvok::component::wildcard
