/*
 * Checks that a DomainSet answers as the DomainTrie it stands for, however it was made. Entry
 * lists become a trie, a set built from that trie, a set read back from its packed bytes and a set
 * from DomainSetBuilder, and the same name is put to all four. Other tests pin the exact arrays
 * and bytes of a tiny set, query sets whose arrays contradict each other, and give broken bodies
 * to the reader. The seeded test adds Reference, a slow label-by-label matcher, as the judge of
 * random rule sets.
 */
#include "component/trie/domain_set.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/trie/testing.h"

namespace tarvok::component::trie {
namespace {

DomainTrie<Empty> TrieOf(const std::vector<std::string>& entries) {
  DomainTrie<Empty> t;
  for (const auto& e : entries) EXPECT_TRUE(t.Insert(e, {})) << e;
  return t;
}

std::shared_ptr<DomainSet> Built(const std::vector<std::string>& entries) {
  DomainSetBuilder b;
  for (const auto& e : entries) EXPECT_TRUE(b.Add(e)) << e;
  return b.Build();
}

// Gives null when the body is refused, so callers assert the result before using it. The error is
// read only on that path, as gtest evaluates streamed operands only when a check fails.
std::shared_ptr<DomainSet> ReadBack(const DomainSet& set) {
  const std::string body = testing::WriteDomainSetBin(set);
  common::utils::BytesReader r(body);
  auto read = ReadDomainSetBin(r);
  EXPECT_TRUE(read) << read.error().Message();
  return read ? *read : nullptr;
}

// Every case is asked of the trie, the set built from it, the set read back
// from its packed body and the set built without a trie, which must all give
// the expected answer.
TEST(DomainSet, AnswersAsTheTrie) {
  struct Case {
    std::vector<std::string> entries;
    std::string name;
    bool found;
  };
  const Case cases[] = {
      {{"example.com", "+.example.com"}, "example.com", true},
      {{"example.com", "+.example.com"}, "a.example.com", true},
      {{"example.com", "+.example.com"}, "a.b.example.com", true},
      {{"example.com", "+.example.com"}, "badexample.com", false},
      {{"example.com", "+.example.com"}, "com", false},
      {{"*.example.com"}, "a.example.com", true},
      {{"*.example.com"}, "a.b.example.com", false},
      {{"*.example.com"}, "example.com", false},
      // The pending "*" is tried when the exact path runs out without an entry.
      {{"*.example.com", "b.a.example.com"}, "a.example.com", true},
      {{"*.example.com", "b.a.example.com"}, "c.example.com", true},
      {{"*.example.com", "b.a.example.com"}, "b.a.example.com", true},
      {{"*.example.com", "b.a.example.com"}, "c.a.example.com", false},
      {{"a.*.example.com"}, "a.x.example.com", true},
      {{"a.*.example.com"}, "a.x.y.example.com", false},
      {{"a.*.example.com", "b.x.example.com"}, "a.x.example.com", true},
      {{".example.com"}, "example.com", false},
      {{".example.com"}, "x.y.example.com", true},
      {{"a.b.example.com", ".example.com"}, "b.example.com", true},
      {{"example.com"}, "EXAMPLE.com", true},
      {{"example.com"}, "", false},
      {{"example.com"}, "example.com.", false},
      {{"example.com"}, ".example.com", false},
      {{".example.com"}, "a..example.com", false},
      {{"+"}, "anything.at.all", true},
      {{"+"}, "com", true},
      {{"*"}, "com", true},
      {{"*"}, "a.com", false},
      // "*" and "+" inside a label are characters.
      {{"a*b.com"}, "axb.com", false},
      {{"a*b.com"}, "a*b.com", true},
      {{"a+b.com"}, "axb.com", false},
      {{"a+b.com"}, "a+b.com", true},
      {{"x.+"}, "y.x.+", false},
      {{"x.+"}, "x.+", true},
      {{"b*.com"}, "xb.com", false},
      {{"*b.com"}, "xb.com", false},
      {{"b*.com", "*.com"}, "xb.com", true},
      {{"\xc3\xa9t\xc3\xa9.fr"}, "\xc3\xa9t\xc3\xa9.fr", true},
      {{"\xc3\xa9t\xc3\xa9.fr"}, "t\xc3\xa9.fr", false},
  };
  for (const auto& c : cases) {
    auto trie = TrieOf(c.entries);
    auto set = NewDomainSet(trie);
    ASSERT_TRUE(set);
    auto read = ReadBack(*set);
    ASSERT_TRUE(read);
    auto built = Built(c.entries);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->Labels(), set->Labels());
    const std::string what = c.entries.front() + " / " + c.name;
    EXPECT_EQ(trie.Search(c.name) != nullptr, c.found) << "trie: " << what;
    EXPECT_EQ(set->Has(c.name), c.found) << "set: " << what;
    EXPECT_EQ(read->MatchDomain(c.name), c.found) << "read back: " << what;
    EXPECT_EQ(built->Has(c.name), c.found) << "built: " << what;
  }
}

TEST(DomainSet, EmptyTrieGivesNoSet) {
  DomainTrie<Empty> t;
  EXPECT_EQ(NewDomainSet(t), nullptr);
  DomainSetBuilder b;
  EXPECT_EQ(b.Build(), nullptr);
  // The builder is used again after an empty Build. A refused entry must leave no partial key
  // behind, or the next Build would return a set.
  for (std::string_view bad : {"", "a.", "a..b", " a", "a ", "."}) EXPECT_FALSE(b.Add(bad)) << bad;
  EXPECT_EQ(b.Build(), nullptr);
  EXPECT_FALSE(Has(nullptr, "example.com"));
}

TEST(DomainSet, LayoutOfTwoNames) {
  // Keys "moc.a" and "moc.b": one chain for "moc." then two leaves.
  auto set = NewDomainSet(TrieOf({"a.com", "b.com"}));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Labels(), "moc.ab");
  // Nodes 0-3 have one label each (0 then 1), node 4 two labels, nodes 5 and
  // 6 none: 01 01 01 01 001 1 1.
  const uint64_t bitmap = 0b1'1'100'10'10'10'10;
  ASSERT_EQ(set->LabelBitmap().size(), 1u);
  // The literal shows the highest bit first, so node 0 is the rightmost pair. Six 0 bits match the
  // six labels and seven 1 bits the seven nodes, 13 bits in one word.
  EXPECT_EQ(set->LabelBitmap()[0], bitmap);
  ASSERT_EQ(set->Leaves().size(), 1u);
  EXPECT_EQ(set->Leaves()[0], (uint64_t{1} << 5) | (uint64_t{1} << 6));
  auto be = [](uint64_t v) {
    std::string out;
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  // Version, leaf count and word, bitmap count and word, label count and labels: 1 + 5 * 8 + 6 =
  // 47 bytes. 0x60 is bits 5 and 6, the two leaf nodes.
  const std::string want = std::string(1, '\x01') + be(1) + be(0x60) + be(1) + be(bitmap) + be(6) + "moc.ab";
  EXPECT_EQ(testing::WriteDomainSetBin(*set), want);
}

TEST(DomainSet, DamagedArraysAnswerFalse) {
  auto set = NewDomainSet(TrieOf({"example.com", "*.example.org", "+.example.net"}));
  ASSERT_TRUE(set);
  const auto& leaves = set->Leaves();
  const auto& bitmap = set->LabelBitmap();
  const auto& labels = set->Labels();
  struct Case {
    const char* name;
    std::vector<uint64_t> leaves, bitmap;
    std::string labels;
  };
  // Each case spoils one array and keeps the other two. "no leaf words" is one word with no bit
  // set, not an empty vector.
  const Case cases[] = {
      {"labels cut short", leaves, bitmap, labels.substr(0, 3)},
      {"bitmap of zeros", leaves, std::vector<uint64_t>(bitmap.size(), 0), labels},
      {"bitmap of ones", leaves, std::vector<uint64_t>(bitmap.size(), ~uint64_t{0}), labels},
      {"bitmap cut to one word", leaves, {bitmap[0]}, labels},
      {"no leaf words", {0}, bitmap, labels},
      {"leaves everywhere", std::vector<uint64_t>(4, ~uint64_t{0}), bitmap, labels},
  };
  for (const auto& c : cases) {
    // Answers are dropped because a spoiled set can still reach a leaf, as with leaves everywhere;
    // only the reads matter here.
    DomainSet damaged(c.leaves, c.bitmap, c.labels);
    for (std::string_view name : {"example.com", "a.example.org", "x.y.example.net", "nothing.here",
                                  "moc", "a.b.c.d.e.f.g"}) {
      (void)damaged.Has(name);  // must stay inside the arrays (ASan checks)
    }
  }
  // Zero bits only: every position is a label, none ends a node, no leaf.
  DomainSet zeros({0}, std::vector<uint64_t>(2, 0), std::string(128, 'm'));
  EXPECT_FALSE(zeros.Has("mmm"));
}

TEST(ReadDomainSetBin, RefusesDamagedBodies) {
  auto set = NewDomainSet(TrieOf({"example.com"}));
  ASSERT_TRUE(set);
  const std::string good = testing::WriteDomainSetBin(*set);
  std::string huge_leaves = good;
  // Byte 0 is the version and bytes 1 to 8 the leaf count, highest byte first. At 8 bytes a word
  // this asks for 2^63 bytes, more than a signed 64-bit size can hold, so multiplying before
  // checking would overflow.
  huge_leaves[1] = 0x10;  // a leaf count of 2^60
  std::string huge_labels = good;
  // The label count is the 8 bytes before the labels, here from index 52 - 11 - 8 = 33. 0x7f keeps
  // the sign bit clear, so the count is huge rather than negative and fails as end of data, not as
  // an invalid length.
  huge_labels[good.size() - set->Labels().size() - 8] = 0x7f;
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // A body with no bytes at all gives "EOF"; one that ends inside a value or array gives
  // "unexpected EOF". Four bytes are the version and three of the leaf count's eight.
  const Case cases[] = {
      {"version 2", testing::WriteDomainSetBin(*set).replace(0, 1, "\x02"), "version is invalid"},
      {"no leaves", testing::WriteDomainSetBin({}, set->LabelBitmap(), set->Labels()), "length is invalid"},
      {"no bitmap", testing::WriteDomainSetBin(set->Leaves(), {}, set->Labels()), "length is invalid"},
      {"no labels", testing::WriteDomainSetBin(set->Leaves(), set->LabelBitmap(), ""), "length is invalid"},
      {"empty", "", "EOF"},
      {"cut in the labels", good.substr(0, good.size() - 1), "unexpected EOF"},
      {"cut in a count", good.substr(0, 4), "unexpected EOF"},
      {"leaf count beyond the data", huge_leaves, "unexpected EOF"},
      {"label count beyond the data", huge_labels, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    common::utils::BytesReader r(c.body);
    auto got = ReadDomainSetBin(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
}

// Random rule sets and names: the trie, the set, the set read back and a
// plain reading of the entry forms all agree.
bool Reference(const std::vector<std::string>& entries, const std::string& name) {
  auto [labels, ok] = ValidAndSplitDomain(name);
  // Entries may start with a dot but a looked-up name may not, so an empty first label is no
  // match. front() is read only once the split has succeeded.
  if (!ok || labels.front().empty()) return false;
  auto match = [&](const std::vector<std::string>& e) {
    // e is an entry's labels; "" first means "any one or more labels".
    if (!e.empty() && e.front().empty()) {
      // The name needs at least one label more than the wildcard's suffix. For .example.com, e has
      // 3 items: example.com with 2 labels fails, a.example.com with 3 goes on. A lone "" has no
      // suffix to compare and takes any valid name.
      if (labels.size() <= e.size() - 1) return false;
      for (size_t i = 1; i < e.size(); ++i) {
        const std::string& want = e[e.size() - i];
        const std::string& got = labels[labels.size() - i];
        if (want != got && want != "*") return false;
      }
      return true;
    }
    if (labels.size() != e.size()) return false;
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i] != labels[i] && e[i] != "*") return false;
    }
    return true;
  };
  for (const auto& entry : entries) {
    auto [el, eok] = ValidAndSplitDomain(entry);
    if (!eok) continue;
    // A leading "+" stands for two entries: +.a.com is tried as {a, com}, then as {"", a, com}.
    // For "+" alone the first form is empty and only the wildcard is left.
    if (el.front() == "+") {
      std::vector<std::string> exact(el.begin() + 1, el.end());
      if (!exact.empty() && match(exact)) return true;
      el.front().clear();
    }
    if (match(el)) return true;
  }
  return false;
}

TEST(DomainSet, SeededPropertyAgainstTrieAndReference) {
  // The fixed seed repeats the same cases on each run with one standard library; the distributions
  // may draw differently under another.
  std::mt19937 rng(20261219);
  // Order matters: the last three labels are for entries only, so names are drawn from the first
  // seven. A new plain label must go before "*".
  const std::vector<std::string> pool = {"a", "b", "ab", "com", "net", "x-y", "9", "*", "a*", "+b"};
  auto pick = [&](size_t n) { return pool[std::uniform_int_distribution<size_t>(0, n - 1)(rng)]; };
  auto random_name = [&](bool entry) {
    const int depth = std::uniform_int_distribution<int>(1, 4)(rng);
    std::string s;
    for (int i = 0; i < depth; ++i) {
      if (!s.empty()) s += '.';
      s += pick(entry ? pool.size() : pool.size() - 3);
    }
    if (entry) {
      switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
        case 0: return "+." + s;
        case 1: return "*." + s;
        case 2: return "." + s;
        default: return s;
      }
    }
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> entries;
    const int n = std::uniform_int_distribution<int>(1, 12)(rng);
    // The same entry can be drawn twice; the builder must fold the copies into one key, or its
    // arrays would differ from the trie's below.
    for (int i = 0; i < n; ++i) entries.push_back(random_name(true));
    auto trie = TrieOf(entries);
    auto set = NewDomainSet(trie);
    ASSERT_TRUE(set);
    auto read = ReadBack(*set);
    ASSERT_TRUE(read);
    auto built = Built(entries);
    ASSERT_TRUE(built);
    // Without the trie the arrays come out the same, bit for bit.
    ASSERT_EQ(built->Leaves(), set->Leaves());
    ASSERT_EQ(built->LabelBitmap(), set->LabelBitmap());
    ASSERT_EQ(built->Labels(), set->Labels());
    for (int q = 0; q < 40; ++q) {
      const std::string name = random_name(false);
      const bool want = Reference(entries, name);
      std::string what;
      for (const auto& e : entries) what += e + " ";
      what += "/ " + name;
      ASSERT_EQ(trie.Search(name) != nullptr, want) << "trie: " << what;
      ASSERT_EQ(set->Has(name), want) << "set: " << what;
      ASSERT_EQ(read->Has(name), want) << "read back: " << what;
    }
  }
}

}  // namespace
}  // namespace tarvok::component::trie
