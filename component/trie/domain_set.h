// DomainSet: the read-only, compact form of a value-less DomainTrie. The
// entry names, written backwards and lower-cased, are kept as a level-ordered
// succinct trie (LOUDS) in three flat arrays:
//
//   leaves       bit n set: an entry ends at node n
//   labelBitmap  per node in breadth-first order, one 0 bit per outgoing
//                label, then one 1 bit
//   labels       the outgoing labels (single bytes), in bitmap order
//
// plus rank and select indexes over labelBitmap, derived when the set is
// built or read. Nodes are numbered breadth-first from the root (0). A
// dot-wildcard entry (.example.com) is the key "moc.elpmaxe.+"; a "*" label
// stands for exactly one label of the name.
//
// Has answers as DomainTrie::Search does for the same entries. The arrays may
// come from a file: every position, label index and node number is checked
// against them, so a damaged set answers false rather than reading outside
// them. Immutable once made; any number of tasks may call Has at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/bytes_reader.h"
#include "component/trie/domain.h"
#include "constant/matcher.h"

namespace tarvok::component::trie {

class DomainSet final : public constant::DomainMatcher {
 public:
  // Takes the three arrays as they are (no check that they form a trie).
  DomainSet(std::vector<uint64_t> leaves, std::vector<uint64_t> label_bitmap, std::string labels);

  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view name) const override { return Has(name); }

  const std::vector<uint64_t>& Leaves() const { return leaves_; }
  const std::vector<uint64_t>& LabelBitmap() const { return label_bitmap_; }
  const std::string& Labels() const { return labels_; }
  // Bytes held by the arrays and the indexes.
  size_t MemoryBytes() const {
    return (leaves_.capacity() + label_bitmap_.capacity()) * 8 + labels_.capacity() +
           (ranks_.capacity() + selects_.capacity()) * 4;
  }

 private:
  bool Bit(const std::vector<uint64_t>& words, uint64_t pos) const {
    return pos / 64 < words.size() && ((words[pos / 64] >> (pos % 64)) & 1) != 0;
  }
  bool IsLeaf(uint64_t node) const { return Bit(leaves_, node); }
  // Zero bits at positions 0 .. pos-1; false when pos lies past the bitmap.
  bool CountZeros(uint64_t pos, uint64_t* out) const;
  // Position of the (k+1)-th one bit; false when there is none.
  bool SelectIthOne(uint64_t k, uint64_t* out) const;
  // The bitmap position of node's first label.
  bool FirstLabel(uint64_t node, uint64_t* out) const;
  void Init();

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> label_bitmap_;
  std::string labels_;
  std::vector<uint32_t> ranks_;    // ones before word i; one more entry than words
  std::vector<uint32_t> selects_;  // word holding the (64 j + 1)-th one bit
  uint64_t ones_ = 0;
};

// The set of the trie's entries (collected with Foreach), or null when the
// trie holds none.
std::shared_ptr<DomainSet> NewDomainSet(const DomainTrie<Empty>& trie);

// Makes the same set as a value-less trie holding the same entries would,
// without building the trie: each entry goes straight to the keys it stands
// for. What large rule sets are filled with.
class DomainSetBuilder {
 public:
  // False, adding nothing, for an entry DomainTrie::Insert refuses.
  bool Add(std::string_view entry);
  // One name as DomainTrie::Foreach gives it (a dot-wildcard named "+.name",
  // the top-level one "+"): its key is the name written backwards.
  void AddForeachName(std::string_view name);
  // The set, or null when nothing was added; the builder is empty after.
  std::shared_ptr<DomainSet> Build();

 private:
  // The keys back to back, and where each begins; kept in one buffer
  // because a million small strings cost more to hold and to sort.
  std::string bytes_;
  std::vector<size_t> starts_;
};

// A set answers nothing when absent.
inline bool Has(const std::shared_ptr<const DomainSet>& set, std::string_view name) {
  return set && set->Has(name);
}

// Reads the domain-set body of a packed rule-set file (big-endian): version 1
// (else "version is invalid"), then three arrays, each a signed 64-bit count
// above 0 (else "length is invalid") and its items: leaf words (8 bytes),
// bitmap words (8 bytes), label bytes. A count larger than the remaining
// bytes can hold fails with the end-of-data error before anything is
// allocated.
Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(common::utils::BytesReader& reader);

}  // namespace tarvok::component::trie
