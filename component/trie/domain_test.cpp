/*
 * Checks DomainTrie on its own: which of several matching entries wins, what the wildcard forms
 * cover, how letter case folds, which names are refused and what Foreach lists. The precedence
 * test stores distinct numbers and reads them through Find, while the wildcard and folding tests
 * ask only whether a node came back. The folding test also puts its names to a DomainSet, which
 * must agree with the trie.
 */
#include "component/trie/domain.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "component/trie/domain_set.h"

namespace tarvok::component::trie {
namespace {

// Turns no match into -1, so stored values must not be negative.
int Find(const DomainTrie<int>& t, std::string_view name) {
  const Node<int>* n = t.Search(name);
  return n == nullptr ? -1 : n->Data();
}

TEST(DomainTrie, ExactBeatsStarBeatsDotWildcard) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("example.com", 1));
  ASSERT_TRUE(t.Insert("*.example.com", 2));
  ASSERT_TRUE(t.Insert(".example.com", 3));
  EXPECT_EQ(Find(t, "example.com"), 1);
  EXPECT_EQ(Find(t, "a.example.com"), 2);
  // Two labels stand in front of example.com and "*" takes just one, so only the dot-wildcard
  // fits.
  EXPECT_EQ(Find(t, "a.b.example.com"), 3);
  t.Optimize();
  EXPECT_EQ(Find(t, "a.b.example.com"), 3);
  EXPECT_EQ(Find(t, "A.Example.COM"), 2);
}

TEST(DomainTrie, WildcardForms) {
  struct Case {
    std::vector<std::string> entries;
    std::string name;
    bool found;
  };
  const Case cases[] = {
      {{"+.example.com"}, "example.com", true},
      {{"+.example.com"}, "x.y.example.com", true},
      {{"+.example.com"}, "badexample.com", false},
      {{"*.example.com"}, "example.com", false},
      {{"*.example.com"}, "a.b.example.com", false},
      {{"a.b.example.com", ".example.com"}, "b.example.com", true},
      {{"example.com"}, "example.com.", false},
      {{"example.com"}, ".example.com", false},
      {{"+"}, "anything.at.all", true},
      {{"+"}, "com", true},
      {{"a*b.com"}, "axb.com", false},
      {{"a*b.com"}, "a*b.com", true},
  };
  for (const auto& c : cases) {
    DomainTrie<int> t;
    for (const auto& e : c.entries) ASSERT_TRUE(t.Insert(e, 7)) << e;
    EXPECT_EQ(t.Search(c.name) != nullptr, c.found) << c.entries.front() << " / " << c.name;
  }
}

// Letters of every script fold by the full case mapping, also where the
// lower-case form has another length (KELVIN SIGN is one byte as "k", the
// dotted capital I three as "i" with a combining dot).
TEST(DomainTrie, FoldsUnicodeCase) {
  struct Case {
    std::string entry;
    std::string name;
    bool found;
  };
  const Case cases[] = {
      {"\u00c4rger.example", "\u00e4RGER.example", true},
      {"\u03a3\u03a9.example", "\u03c3\u03c9.EXAMPLE", true},
      {"\u212a.example", "k.example", true},
      {"\u0130stanbul.example", "i\u0307stanbul.example", true},
      {"\u0130stanbul.example", "istanbul.example", false},
      {"+.\uff21.example", "x.\uff41.example", true},
      {"caf\u00e9.example", "cafe.example", false},
  };
  for (const auto& c : cases) {
    DomainTrie<int> t;
    ASSERT_TRUE(t.Insert(c.entry, 1)) << c.entry;
    EXPECT_EQ(t.Search(c.name) != nullptr, c.found) << c.entry << " / " << c.name;
    // NewDomainSet takes only a trie without values, so the entry goes into a second one.
    DomainTrie<Empty> plain;
    ASSERT_TRUE(plain.Insert(c.entry, {}));
    auto set = NewDomainSet(plain);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->Has(c.name), c.found) << "set: " << c.entry << " / " << c.name;
  }
}

TEST(DomainTrie, RefusesMalformedNames) {
  DomainTrie<int> t;
  // \xc2\xa0 is U+00A0 in UTF-8: Unicode spaces at either end are refused like plain ones.
  for (std::string_view bad : {"", "example.com.", "a..b", " example.com", "example.com ",
                               "example.com\xc2\xa0", "\u3000example.com", "example.com\u2029", "."}) {
    auto st = t.Insert(bad, 1);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "invalid domain");
  }
  // One trie took all the attempts, so this shows that no refusal left an entry behind.
  EXPECT_TRUE(t.IsEmpty());
}

TEST(DomainTrie, ForeachNamesEntries) {
  DomainTrie<Empty> t;
  ASSERT_TRUE(t.Insert("+.example.com", {}));
  ASSERT_TRUE(t.Insert("a.org", {}));
  ASSERT_TRUE(t.Insert("b.a.org", {}));
  ASSERT_TRUE(t.Insert("net", {}));
  std::set<std::string> seen;
  t.Foreach([&](const std::string& name, const Empty&) {
    seen.insert(name);
    return true;
  });
  // Four inserts give five names, as +.example.com is listed as an exact entry and a wildcard one.
  EXPECT_EQ(seen, (std::set<std::string>{"example.com", "+.example.com", "a.org", "b.a.org", "net"}));
}

}  // namespace
}  // namespace tarvok::component::trie
