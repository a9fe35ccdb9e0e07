// ARC: an adaptive replacement cache. Two lists hold resident entries (t1:
// used once since they entered, t2: used at least twice), two more hold the
// keys recently evicted from them (ghosts b1 and b2), and the target size p
// of t1 moves towards recency or frequency each time a ghost is asked for
// again. Every list has its most recently used end at the front.
//
// Each entry carries an expiry that the cache stores and reports but never
// acts on; the caller decides what an expired answer is worth. One lock
// guards each cache; nothing is called back while it is held.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tarvok::common::arc {

namespace detail {
struct ArcPeer;  // test access to the lists
}

using TimePoint = std::chrono::system_clock::time_point;

struct Settings {
  int size = 0;  // capacity c: the most entries that hold a value at once
};

// Edits the settings of a new cache; applied in the order given.
using Option = std::function<void(Settings&)>;

inline Option WithSize(int size) {
  return [size](Settings& s) { s.size = size; };
}

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class ARC {
 public:
  // A capacity of 0 or less makes a cache that keeps nothing.
  template <typename... Opts>
  explicit ARC(Opts&&... options) {
    Settings s;
    (options(s), ...);
    c_ = s.size;
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  // A request of key: found only when its entry holds a value. Asking for a
  // ghost counts as a use (p adapts and a resident entry is demoted) and
  // leaves a placeholder that the caller's next store fills in.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = Lookup(key);
    if (e == nullptr) return std::nullopt;
    return *e->value;
  }

  std::optional<std::pair<V, TimePoint>> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = Lookup(key);
    if (e == nullptr) return std::nullopt;
    return std::pair<V, TimePoint>(*e->value, TimePoint(std::chrono::seconds(e->expires)));
  }

  // Stores value with its expiry (whole seconds kept). Storing a resident key
  // counts as a use.
  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lock(mu_);
    if (c_ <= 0) return;
    const int64_t secs =
        std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count();
    if (auto it = cache_.find(key); it != cache_.end()) {
      Entry* e = it->second.get();
      if (e->ghost) ++len_;
      e->value.emplace(std::move(value));
      e->expires = secs;
      e->ghost = false;
      Request(e);
      return;
    }
    ++len_;
    auto fresh = std::make_unique<Entry>(Entry{key, std::move(value), List::kNone, {}, false, secs});
    Entry* e = fresh.get();
    Request(e);  // may evict; e is not indexed yet, so it cannot be the victim
    cache_.emplace(key, std::move(fresh));
  }

  // Number of entries holding a value (ghosts and placeholders excluded).
  int Len() {
    std::lock_guard lock(mu_);
    return len_;
  }

  // Empties the cache; the capacity stays.
  void Clear() {
    std::lock_guard lock(mu_);
    p_ = 0;
    for (auto& l : lists_) l.clear();
    len_ = 0;
    cache_.clear();
  }

 private:
  friend struct detail::ArcPeer;

  enum List : int { kT1 = 0, kB1 = 1, kT2 = 2, kB2 = 3, kNone = 4 };
  struct Entry;
  using Handle = typename std::list<Entry*>::iterator;
  struct Entry {
    K key;
    std::optional<V> value;  // empty for a ghost
    List ll;                 // the list the entry is on
    Handle el;               // its element there
    bool ghost;
    int64_t expires;  // whole seconds since the Unix epoch
  };

  std::list<Entry*>& L(List id) { return lists_[id]; }
  int Size(List id) const { return static_cast<int>(lists_[id].size()); }

  Entry* Lookup(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry* e = it->second.get();
    Request(e);
    return e->ghost ? nullptr : e;
  }

  void SetMru(Entry* e, List to) {
    if (e->ll != kNone) L(e->ll).erase(e->el);
    L(to).push_front(e);
    e->ll = to;
    e->el = L(to).begin();
  }

  // Forgets the least recently used entry of a list entirely.
  void DelLru(List from) {
    if (L(from).empty()) return;
    Entry* e = L(from).back();
    L(from).pop_back();
    if (!e->ghost) --len_;
    cache_.erase(e->key);
  }

  // Makes room by demoting the least recently used resident of t1 or t2 to a
  // ghost, as the target p asks.
  void Replace(const Entry* x) {
    const int t1 = Size(kT1);
    List from = (t1 > 0 && (t1 > p_ || (x->ll == kB2 && t1 == p_))) ? kT1 : kT2;
    // Unreachable while the size invariants hold; kept so a broken invariant
    // cannot take the back of an empty list.
    if (L(from).empty()) from = from == kT1 ? kT2 : kT1;
    if (L(from).empty()) return;
    Entry* e = L(from).back();
    if (!e->ghost) --len_;
    e->value.reset();
    e->ghost = true;
    SetMru(e, from == kT1 ? kB1 : kB2);
  }

  void Adapt(const Entry* x) {
    const int b1 = Size(kB1), b2 = Size(kB2);
    if (x->ll == kB1) {
      const int delta = b2 > b1 ? b2 / b1 : 1;
      p_ = std::min(p_ + delta, c_);
    } else {
      const int delta = b1 > b2 ? b1 / b2 : 1;
      p_ = std::max(p_ - delta, 0);
    }
  }

  void Request(Entry* x) {
    switch (x->ll) {
      case kT1:
      case kT2:
        SetMru(x, kT2);
        return;
      case kB1:
      case kB2:
        Adapt(x);
        Replace(x);
        SetMru(x, kT2);
        return;
      case kNone:
        break;
    }
    const int t1b1 = Size(kT1) + Size(kB1);
    if (t1b1 == c_) {
      if (Size(kT1) < c_) {
        DelLru(kB1);
        Replace(x);
      } else {
        DelLru(kT1);  // the oldest once-used entry leaves without becoming a ghost
      }
    } else if (t1b1 < c_) {
      const int total = t1b1 + Size(kT2) + Size(kB2);
      if (total >= c_) {
        if (total == 2 * c_) DelLru(kB2);
        Replace(x);
      }
    }
    SetMru(x, kT1);
  }

  std::mutex mu_;
  int p_ = 0;
  int c_ = 0;
  std::list<Entry*> lists_[4];
  int len_ = 0;
  std::unordered_map<K, std::unique_ptr<Entry>, Hash, KeyEqual> cache_;
};

// New: an empty cache with the options applied in order.
template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>,
          typename... Opts>
std::unique_ptr<ARC<K, V, Hash, KeyEqual>> New(Opts&&... options) {
  return std::make_unique<ARC<K, V, Hash, KeyEqual>>(std::forward<Opts>(options)...);
}

}  // namespace tarvok::common::arc
