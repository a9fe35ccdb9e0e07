// A first-in, first-out list guarded by a readers-writer lock. It has no
// bound of its own: owners trim it (the proxies keep their newest latency
// samples this way).
#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace tarvok::common::queue {

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity = 0) { items_.reserve(capacity); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the items at the end, in the order given.
  template <typename... U>
  void Put(U&&... items) {
    if constexpr (sizeof...(U) > 0) {
      std::unique_lock lock(lock_);
      (items_.push_back(std::forward<U>(items)), ...);
    }
  }

  // Removes and returns the oldest item; T{} when the queue is empty.
  T Pop() {
    std::unique_lock lock(lock_);
    if (items_.empty()) return T{};
    T head = std::move(items_.front());
    items_.erase(items_.begin());
    return head;
  }

  // The newest item, left in place; T{} when the queue is empty.
  T Last() const {
    std::shared_lock lock(lock_);
    if (items_.empty()) return T{};
    return items_.back();
  }

  // Every item, oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lock(lock_);
    return items_;
  }

  size_t Len() const {
    std::shared_lock lock(lock_);
    return items_.size();
  }

 private:
  std::vector<T> items_;  // oldest first
  mutable std::shared_mutex lock_;
};

}  // namespace tarvok::common::queue
