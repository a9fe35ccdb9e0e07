// LruCache: a key-to-value cache bounded by count and by age in whole
// seconds, with optional stale returns. One lock guards each cache; there is
// no timer: expiry takes effect when the cache is used.
//
// Recency order: the front of the list is the least recently used entry.
// An entry is expired when the maximum age is positive and now (whole seconds
// since the Unix epoch on the cache's clock) is at or past its expiry.
//
// Callbacks (the Compute function, the GetOrStore constructor and the evict
// callback) run under the cache's lock and must not call into the same cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tarvok::common::lru {

using TimePoint = std::chrono::system_clock::time_point;
// The wall clock the cache reads; replaceable for tests.
using Clock = std::function<TimePoint()>;

struct Settings {
  int64_t max_age = 0;  // seconds; 0 or less: entries never expire
  int max_size = 0;     // 0 or less: no bound
  bool update_age_on_get = false;
  bool stale_return = false;
  Clock clock;  // empty: std::chrono::system_clock::now
};

// Edits the settings of a new cache; applied in the order given.
using Option = std::function<void(Settings&)>;

inline Option WithAge(int64_t seconds) {
  return [seconds](Settings& s) { s.max_age = seconds; };
}
inline Option WithSize(int count) {
  return [count](Settings& s) { s.max_size = count; };
}
inline Option WithStale(bool stale) {
  return [stale](Settings& s) { s.stale_return = stale; };
}
inline Option WithUpdateAgeOnGet() {
  return [](Settings& s) { s.update_age_on_get = true; };
}
inline Option WithClock(Clock clock) {
  return [clock = std::move(clock)](Settings& s) { s.clock = clock; };
}

// Installs a callback called with (key, value) for every entry the cache
// removes by itself or by Delete (not by Clear, CloneTo or an overwrite).
template <typename F>
struct EvictOption {
  F fn;
};
template <typename F>
EvictOption<F> WithEvict(F fn) {
  return EvictOption<F>{std::move(fn)};
}

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K&, const V&)>;

  // Options are Option values or WithEvict(...), applied in order.
  template <typename... Opts>
  explicit LruCache(Opts&&... options) {
    (Apply(std::forward<Opts>(options)), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = Lookup(key);
    if (it == lru_.end()) return std::nullopt;
    return it->value;
  }

  // The value with its expiry (the Unix epoch for entries stored without one).
  std::optional<std::pair<V, TimePoint>> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    auto it = Lookup(key);
    if (it == lru_.end()) return std::nullopt;
    return std::pair<V, TimePoint>(it->value, ToTime(it->expires));
  }

  // (value, true) on a hit; otherwise (make(), false) after storing it as Set.
  template <typename Make>
  std::pair<V, bool> GetOrStore(const K& key, Make&& make) {
    std::lock_guard lock(mu_);
    if (auto it = Lookup(key); it != lru_.end()) return {it->value, true};
    V value = make();
    Store(key, value, ExpiryFromNow());
    return {std::move(value), false};
  }

  // Whether the key is held, expired or not; changes nothing.
  bool Exist(const K& key) {
    std::lock_guard lock(mu_);
    return index_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    Store(key, std::move(value), ExpiryFromNow());
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lock(mu_);
    Store(key, std::move(value), std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) Remove(it->second);
  }

  // Deletes the entry (expired or not) when pred(value) holds; true when it
  // did. The check and the deletion are one step, so a value stored between
  // them cannot be lost.
  template <typename Pred>
  bool DeleteIf(const K& key, Pred&& pred) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end() || !pred(static_cast<const V&>(it->second->value))) return false;
    Remove(it->second);
    return true;
  }

  // fn(old value or V{}, found) -> (new value, delete). Deletion returns
  // nullopt; otherwise the new value is stored with a fresh age and returned.
  template <typename Fn>
  std::optional<V> Compute(const K& key, Fn&& fn) {
    std::lock_guard lock(mu_);
    auto it = Lookup(key);
    const bool found = it != lru_.end();
    std::pair<V, bool> r = found ? fn(static_cast<const V&>(it->value), true) : fn(V{}, false);
    if (r.second) {
      if (found) Remove(it);
      return std::nullopt;
    }
    Store(key, r.first, ExpiryFromNow());
    return std::move(r.first);
  }

  // Makes target hold copies of this cache's entries in the same order. The
  // target's previous entries are dropped without callbacks; its settings
  // stay, and its size bound applies only from its next insertion on. The two
  // caches stay independent. Cloning into itself does nothing.
  void CloneTo(LruCache& target) {
    if (&target == this) return;
    // Both locks at once, so two caches cloned into each other cannot deadlock.
    std::scoped_lock lock(mu_, target.mu_);
    target.lru_.clear();
    target.index_.clear();
    for (const Entry& e : lru_) {
      target.lru_.push_back(e);
      target.index_.emplace(e.key, std::prev(target.lru_.end()));
    }
  }

  // Drops every entry without callbacks; settings stay.
  void Clear() {
    std::lock_guard lock(mu_);
    lru_.clear();
    index_.clear();
  }

 private:
  struct Entry {
    K key;
    V value;
    int64_t expires;  // whole seconds since the Unix epoch; 0 when stored without an age
  };
  using List = std::list<Entry>;
  using Iter = typename List::iterator;

  void Apply(const Option& option) { option(settings_); }
  template <typename F>
  void Apply(EvictOption<F> option) {
    on_evict_ = std::move(option.fn);
  }

  int64_t Now() const {
    TimePoint t = settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  static TimePoint ToTime(int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }
  int64_t ExpiryFromNow() const { return settings_.max_age > 0 ? Now() + settings_.max_age : 0; }

  // A live entry (moved to the back, its age renewed if so set) or end().
  Iter Lookup(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return lru_.end();
    Iter it = found->second;
    if (settings_.max_age > 0) {
      const int64_t now = Now();
      if (!settings_.stale_return && now >= it->expires) {
        Remove(it);
        SweepExpired();
        return lru_.end();
      }
      if (settings_.update_age_on_get) it->expires = now + settings_.max_age;
    }
    lru_.splice(lru_.end(), lru_, it);
    return it;
  }

  void Store(const K& key, V value, int64_t expires) {
    if (auto found = index_.find(key); found != index_.end()) {
      Iter it = found->second;
      lru_.splice(lru_.end(), lru_, it);
      it->value = std::move(value);
      it->expires = expires;
    } else {
      lru_.push_back(Entry{key, std::move(value), expires});
      index_.emplace(key, std::prev(lru_.end()));
      if (settings_.max_size > 0 && lru_.size() > static_cast<size_t>(settings_.max_size)) {
        Remove(lru_.begin());
      }
    }
    SweepExpired();
  }

  // Removes expired entries from the front, stopping at the first live one.
  void SweepExpired() {
    if (settings_.stale_return || settings_.max_age < 1) return;
    const int64_t now = Now();
    while (!lru_.empty() && lru_.front().expires <= now) Remove(lru_.begin());
  }

  void Remove(Iter it) {
    index_.erase(it->key);
    if (!on_evict_) {
      lru_.erase(it);
      return;
    }
    Entry e = std::move(*it);
    lru_.erase(it);
    on_evict_(e.key, e.value);
  }

  Settings settings_;
  EvictCallback on_evict_;
  std::mutex mu_;
  List lru_;
  std::unordered_map<K, Iter, Hash, KeyEqual> index_;
};

// New: an empty cache with the options applied in order.
template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>,
          typename... Opts>
std::unique_ptr<LruCache<K, V, Hash, KeyEqual>> New(Opts&&... options) {
  return std::make_unique<LruCache<K, V, Hash, KeyEqual>>(std::forward<Opts>(options)...);
}

}  // namespace tarvok::common::lru
