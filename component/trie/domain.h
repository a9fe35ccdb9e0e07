// DomainTrie: domain names with an optional value each, searched with the
// engine's wildcard forms.
//
//   example.com      that name only
//   *.example.com    exactly one more label in front (a.example.com)
//   .example.com     any name below it, at any depth, not example.com itself
//   +.example.com    both example.com and .example.com
//
// Labels are kept from the top-level label down (a.example.com is stored as
// com -> example -> a). At every level of a search the exact label is tried
// first, then "*", then the dot-wildcard of that level, so a deeper entry wins
// over a wildcard above it.
//
// A trie is filled by one task and then only read: Search on a trie nobody
// writes is safe from any number of threads; writing while others read is not.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::component::trie {

using lib::runtime::Error;
using lib::runtime::Status;

inline constexpr std::string_view kWildcard = "*";
inline constexpr std::string_view kDotWildcard = "";
inline constexpr std::string_view kComplexWildcard = "+";

// "invalid domain"
const Error& ErrInvalidDomain();

// Splits a name into labels lower-cased by the full Unicode case mapping. Invalid: an empty name, a name
// ending in ".", a name whose first or last character is white space, a
// single empty label, or an empty label anywhere but first (a leading "."
// is the dot-wildcard form).
std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain);

// True for the names ValidAndSplitDomain accepts. Allocates nothing.
bool IsValidDomain(std::string_view domain);
// True for the names Search can find anything for: the valid ones that do
// not begin with ".". Allocates nothing.
bool IsSearchable(std::string_view domain);

// The name lower-cased by the full Unicode case mapping, with its UTF-8
// characters in reverse order (a malformed byte counts as one character).
std::string ReverseLower(std::string_view name);
// The same, appended to out.
void AppendReverseLower(std::string& out, std::string_view name);

// The value-less instance's value type.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

template <typename T>
class DomainTrie;

template <typename T>
class Node {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;

  const T& Data() const { return data_; }
  // True when an entry ends here.
  bool Inited() const { return inited_; }

 private:
  friend class DomainTrie<T>;
  using Map = std::unordered_map<std::string, std::unique_ptr<Node>>;

  const Node* Child(std::string_view label) const {
    if (child_map_) {
      auto it = child_map_->find(std::string(label));
      return it == child_map_->end() ? nullptr : it->second.get();
    }
    if (child_node_ && child_str_ == label) return child_node_.get();
    return nullptr;
  }

  Node* GetOrNewChild(std::string_view label) {
    if (child_map_) {
      auto& slot = (*child_map_)[std::string(label)];
      if (!slot) slot = std::make_unique<Node>();
      return slot.get();
    }
    if (child_node_) {
      if (child_str_ == label) return child_node_.get();
      // Most nodes have one child, so a map is only made for the second.
      child_map_ = std::make_unique<Map>();
      (*child_map_)[std::move(child_str_)] = std::move(child_node_);
      child_str_.clear();
      auto& slot = (*child_map_)[std::string(label)];
      slot = std::make_unique<Node>();
      return slot.get();
    }
    child_str_ = std::string(label);
    child_node_ = std::make_unique<Node>();
    return child_node_.get();
  }

  bool HasChildren() const { return child_map_ ? !child_map_->empty() : child_node_ != nullptr; }

  template <typename Fn>
  void ForEachChild(Fn&& fn) const {
    if (child_map_) {
      for (const auto& [label, child] : *child_map_) {
        if (!fn(label, *child)) return;
      }
    } else if (child_node_) {
      fn(child_str_, *child_node_);
    }
  }

  void Optimize() {
    if (child_map_) {
      if (child_map_->empty()) {
        child_map_.reset();
      } else if (child_map_->size() == 1) {
        auto it = child_map_->begin();
        child_str_ = it->first;
        child_node_ = std::move(it->second);
        child_map_.reset();
      } else {
        child_map_->rehash(0);
      }
    }
    if (child_map_) {
      for (auto& [label, child] : *child_map_) child->Optimize();
    } else if (child_node_) {
      child_node_->Optimize();
    }
  }

  std::unique_ptr<Map> child_map_;
  std::unique_ptr<Node> child_node_;
  std::string child_str_;
  bool inited_ = false;
  T data_{};
};

template <typename T>
class DomainTrie {
 public:
  DomainTrie() = default;
  DomainTrie(const DomainTrie&) = delete;
  DomainTrie& operator=(const DomainTrie&) = delete;
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&&) noexcept = default;

  // Fails with ErrInvalidDomain() for a name ValidAndSplitDomain refuses. An
  // existing entry is overwritten.
  Status Insert(std::string_view domain, T data) {
    auto [labels, ok] = ValidAndSplitDomain(domain);
    if (!ok) return lib::runtime::Fail(ErrInvalidDomain());
    if (labels.front() == kComplexWildcard) {
      InsertLabels(std::span<const std::string>(labels).subspan(1), data);
      labels.front().clear();
    }
    InsertLabels(labels, std::move(data));
    return {};
  }

  // The node of the entry that applies to domain, or null. An invalid name
  // and a name that begins with "." find nothing.
  const Node<T>* Search(std::string_view domain) const {
    auto [labels, ok] = ValidAndSplitDomain(domain);
    if (!ok || labels.front().empty()) return nullptr;
    const Node<T>* n = SearchFrom(&root_, labels, labels.size());
    if (n == nullptr || !n->inited_) return nullptr;
    return n;
  }

  // Compacts the trie once it is filled.
  void Optimize() { root_.Optimize(); }

  bool IsEmpty() const { return !root_.HasChildren(); }

  // Visits every entry as (name, value); fn returning false ends the walk
  // of that top-level label's subtree (and, for the top-level entry itself,
  // the whole walk). Dot-wildcard entries are named "+.name", and the
  // top-level one (the entry "+") is named "+", so that every name read
  // back inserts the same entry.
  void Foreach(const std::function<bool(const std::string&, const T&)>& fn) const {
    root_.ForEachChild([&](const std::string& label, const Node<T>& child) {
      if (!WalkSubtree(child, label, fn)) return true;
      if (child.inited_) {
        return fn(label.empty() ? std::string(kComplexWildcard) : label, child.data_);
      }
      return true;
    });
  }

 private:
  void InsertLabels(std::span<const std::string> labels, T data) {
    Node<T>* n = &root_;
    for (size_t i = labels.size(); i > 0; --i) n = n->GetOrNewChild(labels[i - 1]);
    n->inited_ = true;
    n->data_ = std::move(data);
  }

  static const Node<T>* SearchFrom(const Node<T>* node, const std::vector<std::string>& labels,
                                   size_t left) {
    if (left == 0) return node;
    const std::string& last = labels[left - 1];
    if (const Node<T>* c = node->Child(last)) {
      const Node<T>* r = SearchFrom(c, labels, left - 1);
      if (r != nullptr && r->inited_) return r;
    }
    if (const Node<T>* c = node->Child(kWildcard)) {
      const Node<T>* r = SearchFrom(c, labels, left - 1);
      if (r != nullptr && r->inited_) return r;
    }
    return node->Child(kDotWildcard);
  }

  // False when fn asked to stop.
  static bool WalkSubtree(const Node<T>& node, const std::string& suffix,
                          const std::function<bool(const std::string&, const T&)>& fn) {
    bool go_on = true;
    node.ForEachChild([&](const std::string& label, const Node<T>& child) {
      std::string name = label + "." + suffix;
      if (child.inited_) {
        const std::string shown = name.front() == '.' ? std::string(kComplexWildcard) + name : name;
        if (!fn(shown, child.data_)) {
          go_on = false;
          return false;
        }
      }
      if (!WalkSubtree(child, name, fn)) {
        go_on = false;
        return false;
      }
      return true;
    });
    return go_on;
  }

  Node<T> root_;
};

template <typename T>
std::unique_ptr<DomainTrie<T>> New() {
  return std::make_unique<DomainTrie<T>>();
}

}  // namespace tarvok::component::trie
