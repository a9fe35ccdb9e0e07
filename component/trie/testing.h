// For tests: the domain-set body of the packed rule-set format, written from
// a set's three arrays. The engine itself only reads the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "component/trie/domain_set.h"

namespace tarvok::component::trie::testing {

inline void PutU64BE(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

inline std::string WriteDomainSetBin(const std::vector<uint64_t>& leaves,
                                     const std::vector<uint64_t>& bitmap, const std::string& labels,
                                     uint8_t version = 1) {
  std::string out(1, static_cast<char>(version));
  PutU64BE(out, leaves.size());
  for (uint64_t w : leaves) PutU64BE(out, w);
  PutU64BE(out, bitmap.size());
  for (uint64_t w : bitmap) PutU64BE(out, w);
  PutU64BE(out, labels.size());
  out += labels;
  return out;
}

inline std::string WriteDomainSetBin(const DomainSet& set) {
  return WriteDomainSetBin(set.Leaves(), set.LabelBitmap(), set.Labels());
}

}  // namespace tarvok::component::trie::testing
