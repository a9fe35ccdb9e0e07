// Text matchers for geosite entries: four single-pattern matchers (full,
// keyword, domain suffix, regular expression), an Aho-Corasick automaton for
// many keywords at once, and a minimal perfect hash group that answers many
// full and domain patterns with one or two table probes.
//
// Order of use for the automaton and the group: every Add/AddPattern, one
// Build, then Match from any number of tasks. Patterns added after Build are
// not supported. Comparisons are byte-exact unless said otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/regexp/regexp.h"
#include "lib/runtime/error.h"

namespace tarvok::component::geodata::strmatcher {

enum class Type : uint8_t { kFull = 0, kSubstr = 1, kDomain = 2, kRegex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view s) const = 0;
  // "full:", "keyword:", "domain:" or "regexp:" and the pattern.
  virtual std::string String() const = 0;
};

class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // The identifiers of the patterns that matched; empty when none.
  virtual std::vector<uint32_t> Match(std::string_view s) const = 0;
};

// Full, Substr and Domain wrap the text; Regex compiles it (unanchored
// search) and returns the compiler's error.
Result<std::shared_ptr<const Matcher>> New(Type type, std::string_view pattern);

// Many patterns, walked once per text from its last byte to its first. A
// Substr pattern matches where it occurs; Full only the whole text; Domain
// the name and any name ending in "." plus it. Letters match without regard
// to case; every other byte is its own symbol, so "/", "@" or a byte above
// 126 matches only itself.
class ACAutomaton {
 public:
  ACAutomaton();
  void Add(std::string_view pattern, Type type);
  void Build();
  bool Match(std::string_view s) const;

 private:
  struct Pending {
    std::string pattern;
    Type type;
  };
  struct Mark {
    Type type = Type::kFull;
    bool exist = false;
  };
  uint32_t Symbol(uint8_t b) const { return symbol_[b]; }
  uint32_t NewNode();
  uint32_t& Next(uint32_t node, uint32_t sym) { return next_[node * symbols_ + sym]; }
  uint32_t NextOf(uint32_t node, uint32_t sym) const { return next_[node * symbols_ + sym]; }

  std::vector<Pending> pending_;
  std::array<uint32_t, 256> symbol_{};  // byte -> symbol; 0 for bytes no pattern holds
  uint32_t symbols_ = 1;
  std::vector<uint32_t> next_;        // node * symbols_ + symbol -> node
  std::vector<uint8_t> trie_edge_;    // same index: 1 for an edge of the pattern trie
  std::vector<uint32_t> fail_;
  std::vector<Mark> exists_;
  std::vector<uint8_t> substr_end_;  // a Substr pattern ends here or along the failure links
  bool built_ = false;
};

// h = h * 16777619 + byte, over the bytes from the last to the first, in
// 32-bit arithmetic.
uint32_t RollingHash(std::string_view s);
// The fixed (unkeyed) string hash that places patterns in the second level.
uint64_t StrHashFallback(std::string_view s, uint64_t seed);

class MphMatcherGroup final : public IndexMatcher {
 public:
  MphMatcherGroup() = default;
  // Returns the identifier (always 1) or the regular expression's compile
  // error. Full and Domain patterns are lowered; Domain also stores
  // "." + pattern.
  Result<uint32_t> AddPattern(std::string_view pattern, Type type);
  void AddFullOrDomainPattern(std::string_view pattern, Type type);
  void Build();
  // s is taken as it is (callers lower it).
  std::vector<uint32_t> Match(std::string_view s) const override;
  bool Lookup(uint32_t hash, std::string_view s) const;

 private:
  struct Entry {
    std::shared_ptr<const Matcher> m;
    uint32_t id;
  };
  std::unique_ptr<ACAutomaton> ac_;
  std::vector<Entry> other_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0_mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1_mask_ = 0;
  uint32_t count_ = 1;
  // Only while building: texts in insertion order, and text -> hash.
  std::vector<std::string> order_;
  std::unordered_map<std::string, uint32_t> rule_map_;
  // Nothing was hashed: the tables hold a stand-in that must match nothing.
  bool no_hashed_ = true;
};

}  // namespace tarvok::component::geodata::strmatcher
