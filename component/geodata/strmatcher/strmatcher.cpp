/*
 * Matches names against full, substring, domain and regular-expression patterns, singly or as a
 * group. New makes one matcher; MphMatcherGroup collects many patterns and, once built, asks a
 * perfect-hash table for full and domain patterns, then an automaton for substrings, then the
 * regular expressions in turn. The table and the automaton both read a name from its last byte to
 * its first, so a domain's suffixes are met shortest first. Patterns are added first, Build
 * follows, and matching then only reads what Build left.
 */
#include "component/geodata/strmatcher/strmatcher.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace tarvok::component::geodata::strmatcher {

namespace {

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override {
    if (!s.ends_with(p_)) return false;
    return s.size() == p_.size() || s[s.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

class RegexMatcher final : public Matcher {
 public:
  explicit RegexMatcher(std::shared_ptr<const lib::regexp::Regexp> re) : re_(std::move(re)) {}
  bool Match(std::string_view s) const override { return re_->Search(s); }
  std::string String() const override { return "regexp:" + re_->Pattern(); }

 private:
  std::shared_ptr<const lib::regexp::Regexp> re_;
};

// Folds ASCII letters only and leaves bytes from 0x80 up alone, whatever the locale.
uint8_t Fold(uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b - 'A' + 'a') : b; }

constexpr uint32_t kPrime = 16777619;

// From 2 upwards the result is strictly greater than v: 3 gives 4, but 4 gives 8. 0 and 1 give 1.
// A power of two lets size - 1 serve as an index mask.
uint32_t NextPow2(uint32_t v) {
  if (v <= 1) return 1;
  uint32_t p = 1;
  while (p <= v) p <<= 1;
  return p;
}

// Copies through memcpy because p may have any alignment.
uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host
}

// Returns 64 bits so that the caller can shift the value left by 32.
uint64_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr uint64_t kM1 = 0xea38ec9079f01541ULL;
constexpr uint64_t kM2 = 0x2723a30d96da1399ULL;
constexpr uint64_t kM3 = 0x83cf8eadf876d2d7ULL;
constexpr uint64_t kM4 = 0xdbcfc27b643df693ULL;

uint64_t Rotl31(uint64_t x) { return (x << 31) | (x >> 33); }
uint64_t Mix(uint64_t x) { return Rotl31(x * kM1) * kM2; }

}  // namespace

Result<std::shared_ptr<const Matcher>> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::kFull:
      return std::shared_ptr<const Matcher>(std::make_shared<FullMatcher>(std::string(pattern)));
    case Type::kSubstr:
      return std::shared_ptr<const Matcher>(std::make_shared<SubstrMatcher>(std::string(pattern)));
    case Type::kDomain:
      return std::shared_ptr<const Matcher>(std::make_shared<DomainMatcher>(std::string(pattern)));
    case Type::kRegex: {
      auto re = lib::regexp::Regexp::Compile(pattern);
      if (!re) return Fail(re.error());
      return std::shared_ptr<const Matcher>(std::make_shared<RegexMatcher>(std::move(*re)));
    }
  }
  return Fail("unknown matcher type");
}

ACAutomaton::ACAutomaton() = default;

void ACAutomaton::Add(std::string_view pattern, Type type) { pending_.push_back({std::string(pattern), type}); }

// Adds one row of symbols_ columns to both tables, so symbols_ must be final before the first node
// is made.
uint32_t ACAutomaton::NewNode() {
  const auto n = static_cast<uint32_t>(fail_.size());
  next_.resize(next_.size() + symbols_, 0);
  trie_edge_.resize(trie_edge_.size() + symbols_, 0);
  fail_.push_back(0);
  exists_.push_back({});
  return n;
}

void ACAutomaton::Build() {
  // Symbols: one per distinct (case-folded) byte that some pattern holds,
  // and 0 for every byte none holds; such a byte leads nowhere but back to
  // the root, which is what a byte of its own would do.
  symbol_.fill(0);
  symbols_ = 1;
  for (const auto& p : pending_) {
    for (unsigned char c : p.pattern) {
      const uint8_t f = Fold(c);
      if (symbol_[f] == 0) symbol_[f] = symbols_++;
    }
  }
  // A list holding only "cn" gives c = 1, n = 2 and the dot 3, so a row has 4 columns.
  if (symbol_['.'] == 0) symbol_['.'] = symbols_++;  // Domain patterns step over "."
  // Capitals share the column of their small letters, so matching ignores ASCII case without
  // folding the name.
  for (int c = 'A'; c <= 'Z'; ++c) symbol_[c] = symbol_[c - 'A' + 'a'];

  next_.clear();
  trie_edge_.clear();
  fail_.clear();
  exists_.clear();
  // Node 0 is never anyone's child, which is why 0 in next_ can mean "no child" while patterns are
  // inserted.
  NewNode();  // the root
  for (const auto& p : pending_) {
    uint32_t node = 0;
    // Patterns are inserted from their last byte, the direction in which Match reads names.
    for (size_t i = p.pattern.size(); i > 0; --i) {
      const uint32_t sym = Symbol(static_cast<uint8_t>(p.pattern[i - 1]));
      if (NextOf(node, sym) == 0) {
        // The child is made before Next gives out a reference, because NewNode grows next_ and may
        // move it.
        const uint32_t child = NewNode();
        Next(node, sym) = child;
        trie_edge_[node * symbols_ + sym] = 1;
      }
      node = NextOf(node, sym);
    }
    if (p.type == Type::kDomain) {
      // A domain pattern ends in two places: here for the name itself, and one dot further for
      // anything below it.
      exists_[node] = {Type::kFull, true};
      const uint32_t dot = symbol_['.'];
      if (NextOf(node, dot) == 0) {
        const uint32_t child = NewNode();
        Next(node, dot) = child;
        trie_edge_[node * symbols_ + dot] = 1;
      }
      node = NextOf(node, dot);
      exists_[node] = {Type::kDomain, true};
    } else {
      exists_[node] = {p.type, true};
    }
  }
  pending_.clear();
  pending_.shrink_to_fit();

  substr_end_.assign(fail_.size(), 0);
  std::deque<uint32_t> queue;
  // The root's children are the first level of a breadth-first walk, and their fail link stays at
  // the root.
  for (uint32_t s = 0; s < symbols_; ++s) {
    if (trie_edge_[s]) queue.push_back(NextOf(0, s));
  }
  for (uint32_t n : queue) substr_end_[n] = exists_[n].exist && exists_[n].type == Type::kSubstr;
  while (!queue.empty()) {
    const uint32_t n = queue.front();
    queue.pop_front();
    for (uint32_t s = 0; s < symbols_; ++s) {
      // The fail node is nearer the root than n, so the walk has already completed its row.
      const uint32_t via_fail = NextOf(fail_[n], s);
      if (trie_edge_[n * symbols_ + s]) {
        const uint32_t c = NextOf(n, s);
        fail_[c] = via_fail;
        // A node also ends a substring if its fail node does, since the shorter text is the tail
        // of what was just read.
        substr_end_[c] = (exists_[c].exist && exists_[c].type == Type::kSubstr) || substr_end_[via_fail];
        queue.push_back(c);
      } else {
        // Fills the missing edge with the fail node's target, so Match takes one table step per
        // byte and never follows fail links itself. trie_edge_ stays 0 and still tells the two
        // apart.
        Next(n, s) = via_fail;
      }
    }
  }
  built_ = true;
}

bool ACAutomaton::Match(std::string_view s) const {
  if (!built_) return false;
  uint32_t node = 0;
  bool exact = true;
  for (size_t i = s.size(); i > 0; --i) {
    const uint32_t sym = Symbol(static_cast<uint8_t>(s[i - 1]));
    // exact holds while the walk has used only real trie edges, which means the bytes read so far
    // are the name's ending with nothing skipped. Once lost it cannot return, and only substrings
    // can still match.
    exact = exact && trie_edge_[node * symbols_ + sym] != 0;
    node = NextOf(node, sym);
    if (substr_end_[node]) return true;
    if (exact && exists_[node].exist && exists_[node].type == Type::kDomain) return true;
  }
  // The whole name is used up here, so this accepts a full pattern, or a domain pattern equal to
  // the name.
  return exact && exists_[node].exist;
}

// Works from the last byte, so extending a suffix to the left costs one step: "cn" is 110 *
// 16777619 + 99 = 1845538189. Overflow wraps, and Match has to compute the same sequence.
uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  for (size_t i = s.size(); i > 0; --i) h = h * kPrime + static_cast<uint8_t>(s[i - 1]);
  return h;
}

uint64_t StrHashFallback(std::string_view text, uint64_t seed) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t r = text.size();
  uint64_t h = seed + r;
  if (r >= 32) {
    uint64_t a = h, b = seed, c = seed, d = seed;
    while (r >= 32) {
      a = Rotl31((a ^ Load64(p)) * kM1) * kM2;
      b = Rotl31((b ^ Load64(p + 8)) * kM2) * kM3;
      c = Rotl31((c ^ Load64(p + 16)) * kM3) * kM4;
      d = Rotl31((d ^ Load64(p + 24)) * kM4) * kM1;
      p += 32;
      r -= 32;
    }
    h = a ^ b ^ c ^ d;
  }
  // Nothing is left when the text is empty or its length is a multiple of 32; only the final
  // mixing remains.
  if (r == 0) {
  } else if (r < 4) {
    // Covers lengths 1 to 3 without reading past the end: with one byte all three indexes are 0,
    // with two they are 0, 1 and 1.
    h = Mix(h ^ (uint64_t{p[0]} ^ (uint64_t{p[r / 2]} << 8) ^ (uint64_t{p[r - 1]} << 16)));
  } else if (r <= 8) {
    // The two loads overlap below 8 bytes; a length of 5 reads bytes 0 to 3 and 1 to 4. The longer
    // cases cover their tail the same way.
    h = Mix(h ^ (Load32(p) ^ (Load32(p + r - 4) << 32)));
  } else if (r <= 16) {
    h = Mix(h ^ Load64(p));
    h = Mix(h ^ Load64(p + r - 8));
  } else {
    h = Mix(h ^ Load64(p));
    h = Mix(h ^ Load64(p + 8));
    h = Mix(h ^ Load64(p + r - 16));
    h = Mix(h ^ Load64(p + r - 8));
  }
  h = (h ^ (h >> 29)) * kM3;
  return h ^ (h >> 32);
}

// Sorts patterns by the structure that can answer them. A regular expression that does not compile
// leaves the group as it was.
Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::kSubstr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, type);
      break;
    case Type::kRegex: {
      auto m = New(Type::kRegex, pattern);
      if (!m) return Fail(m.error());
      other_.push_back({std::move(*m), count_});
      break;
    }
    case Type::kFull:
    case Type::kDomain:
      AddFullOrDomainPattern(pattern, type);
      break;
  }
  return count_;
}

void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type type) {
  std::string lower(pattern);
  for (char& c : lower) c = static_cast<char>(Fold(static_cast<uint8_t>(c)));
  const uint32_t h = RollingHash(lower);
  // order_ records each distinct text once, in order of arrival, so repeated patterns take no
  // second slot.
  auto put = [&](std::string text, uint32_t hash) {
    if (rule_map_.emplace(text, hash).second) order_.push_back(std::move(text));
  };
  // A domain is stored as two texts, ".cn" and "cn", and the hash of the first is one more rolling
  // step on that of the second. This line must run before lower is moved away.
  if (type == Type::kDomain) put("." + lower, h * kPrime + '.');
  put(std::move(lower), h);
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  no_hashed_ = rule_map_.empty();
  if (no_hashed_) {
    // The tables are never empty; the stand-in is never reported (Match
    // skips the tables while it is all they hold).
    rule_map_.emplace("empty___", RollingHash("empty___"));
    order_.push_back("empty___");
  }
  const auto n = static_cast<uint32_t>(order_.size());
  // With 20 texts there are 8 buckets, from 20 / 4 = 5, and 32 slots, so there is room for each
  // text.
  level0_.assign(NextPow2(n / 4), 0);
  level0_mask_ = static_cast<uint32_t>(level0_.size()) - 1;
  level1_.assign(NextPow2(n), 0);
  level1_mask_ = static_cast<uint32_t>(level1_.size()) - 1;

  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  for (auto& text : order_) {
    const uint32_t h = rule_map_.at(text);
    buckets[h & level0_mask_].push_back(static_cast<uint32_t>(rules_.size()));
    rules_.push_back(std::move(text));
  }
  order_.clear();
  rule_map_.clear();

  std::vector<uint32_t> sorted;
  for (uint32_t b = 0; b < buckets.size(); ++b) {
    if (!buckets[b].empty()) sorted.push_back(b);
  }
  // The fullest buckets are placed first, while most slots are free, because all their texts need
  // free slots under the same seed.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<uint8_t> occupied(level1_.size(), 0);
  std::vector<uint32_t> placed;
  for (uint32_t b : sorted) {
    // Tries seeds from 0 until one sends each text of the bucket to a free slot; that seed is what
    // Lookup later reads from level0_.
    for (uint32_t seed = 0;; ++seed) {
      placed.clear();
      bool ok = true;
      for (uint32_t idx : buckets[b]) {
        const auto slot = static_cast<uint32_t>(StrHashFallback(rules_[idx], seed) & level1_mask_);
        if (occupied[slot]) {
          ok = false;
          break;
        }
        // Marked at once, so two texts of the same bucket cannot take one slot.
        occupied[slot] = 1;
        level1_[slot] = idx;
        placed.push_back(slot);
      }
      if (ok) {
        level0_[b] = seed;
        break;
      }
      // Frees only what this seed took. The indexes left in level1_ do no harm, as Lookup compares
      // the text.
      for (uint32_t slot : placed) occupied[slot] = 0;
    }
  }
}

// The rolling hash picks the bucket and its seed, and the seeded hash picks the slot. Both tables
// are empty until Build has run, and then nothing is found.
bool MphMatcherGroup::Lookup(uint32_t hash, std::string_view s) const {
  if (level0_.empty() || level1_.empty()) return false;
  const uint32_t seed = level0_[hash & level0_mask_];
  const uint32_t i = level1_[StrHashFallback(s, seed) & level1_mask_];
  // A text that was never stored still lands on some slot, and unused slots hold index 0, so only
  // this comparison decides.
  return i < rules_.size() && rules_[i] == s;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view s) const {
  if (!no_hashed_) {
    uint32_t h = 0;
    for (size_t i = s.size(); i > 0; --i) {
      const auto b = static_cast<uint8_t>(s[i - 1]);
      h = h * kPrime + b;
      if (b == '.' && Lookup(h, s.substr(i - 1))) return {count_};
    }
    if (Lookup(h, s)) return {count_};
  }
  if (ac_ && ac_->Match(s)) return {count_};
  // A regular expression hit returns the id stored with that pattern; the list is tried in the
  // order of adding and ends at the first match.
  for (const auto& e : other_) {
    if (e.m->Match(s)) return {e.id};
  }
  return {};
}

}  // namespace tarvok::component::geodata::strmatcher
