// A free list split into shards so that threads rarely meet on one lock: a
// thread uses the shard it was given on first use and only looks into the
// others when its own is empty. Each shard keeps at most `limit` items; what
// does not fit is handed back to the caller to drop.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarvok::common::pool::detail {

// The shard a thread uses; the same for every free list, so that a thread
// that puts a buffer back finds it again on its next get.
size_t ThreadShard();
// Power of two, at least the number of hardware threads.
size_t ShardCount();

template <typename T>
class ShardedList {
 public:
  explicit ShardedList(size_t limit) : shards_(ShardCount()), limit_(limit) {}

  // An item, or nullopt when every shard was empty (or busy).
  std::optional<T> Pop() {
    const size_t n = shards_.size();
    const size_t own = ThreadShard() & (n - 1);
    {
      Shard& s = shards_[own];
      std::lock_guard lock(s.mu);
      if (!s.items.empty()) return Take(s);
    }
    for (size_t i = 1; i < n; ++i) {
      Shard& s = shards_[(own + i) & (n - 1)];
      std::unique_lock lock(s.mu, std::try_to_lock);
      if (lock.owns_lock() && !s.items.empty()) return Take(s);
    }
    return std::nullopt;
  }

  // Keeps item, or gives it back when the thread's shard is full.
  std::optional<T> Push(T item) {
    Shard& s = shards_[ThreadShard() & (shards_.size() - 1)];
    std::lock_guard lock(s.mu);
    if (s.items.size() >= limit_) return std::optional<T>(std::move(item));
    if (s.items.capacity() == 0) s.items.reserve(limit_);
    s.items.push_back(std::move(item));
    return std::nullopt;
  }

  // Removes every item (for the owner's destructor).
  std::vector<T> Drain() {
    std::vector<T> out;
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      for (auto& item : s.items) out.push_back(std::move(item));
      s.items.clear();
    }
    return out;
  }

 private:
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<T> items;
  };

  static T Take(Shard& s) {
    T item = std::move(s.items.back());
    s.items.pop_back();
    return item;
  }

  std::vector<Shard> shards_;
  const size_t limit_;
};

}  // namespace tarvok::common::pool::detail
