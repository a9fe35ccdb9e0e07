// Test access to the shape of a Map's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/xsync/map.h"

namespace tarvok::common::xsync {
namespace detail {
// Reads the table shape for tests.
struct MapPeer {
  template <typename M>
  static int64_t TableLen(const M& m) {
    auto* t = m.table_.load();
    return t == nullptr ? 0 : t->len;
  }
  template <typename M>
  static int64_t Growths(const M& m) {
    return m.total_growths_.load();
  }
  template <typename M>
  static int64_t Shrinks(const M& m) {
    return m.total_shrinks_.load();
  }
  // Number of buckets in the chain of root bucket index.
  template <typename M>
  static int ChainLength(const M& m, size_t index) {
    int n = 0;
    for (auto* b = &m.table_.load()->buckets[index]; b != nullptr; b = b->next.load()) ++n;
    return n;
  }
  // (position in the chain, slot) of key, or (-1, -1).
  template <typename M, typename K>
  static std::pair<int, int> SlotOf(const M& m, size_t index, const K& key) {
    int pos = 0;
    for (auto* b = &m.table_.load()->buckets[index]; b != nullptr; b = b->next.load(), ++pos) {
      for (int i = 0; i < 5; ++i) {
        auto* e = b->entries[i].load();
        if (e != nullptr && e->key == key) return {pos, i};
      }
    }
    return {-1, -1};
  }
};
}  // namespace detail
}  // namespace tarvok::common::xsync
