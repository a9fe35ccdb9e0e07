// A text-keyed map that keeps its keys in insertion order, for configuration
// tables whose order matters (the document's order of name-server policies).
// Look-ups are linear: these tables hold tens of entries, not thousands.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvok::common::structure {

template <typename V>
class OrderedMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& item : items) insert_or_assign(item.first, item.second);
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  iterator find(std::string_view key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == key) return it;
    }
    return items_.end();
  }
  const_iterator find(std::string_view key) const {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == key) return it;
    }
    return items_.end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }

  // A new key goes to the end; an existing key keeps its place.
  std::pair<iterator, bool> insert_or_assign(std::string key, V value) {
    if (auto it = find(key); it != end()) {
      it->second = std::move(value);
      return {it, false};
    }
    items_.emplace_back(std::move(key), std::move(value));
    return {std::prev(items_.end()), true};
  }
  V& operator[](std::string_view key) {
    if (auto it = find(key); it != end()) return it->second;
    return items_.emplace_back(std::string(key), V{}).second;
  }
  bool erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return false;
    items_.erase(it);
    return true;
  }

  // Equal when the same keys map to equal values in the same order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

 private:
  std::vector<value_type> items_;
};

}  // namespace tarvok::common::structure
