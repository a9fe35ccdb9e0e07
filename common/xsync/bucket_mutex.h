// A four-byte mutual-exclusion lock, small enough that a Map bucket with its
// lock fits one cache line.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvok::common::xsync::detail {

class BucketMutex {
 public:
  void lock() {
    uint32_t c = kFree;
    if (state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    LockSlow(c);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;  // locked, and someone may sleep on it

  void LockSlow(uint32_t c) {
    // Critical sections are a few stores long: spin briefly before sleeping.
    for (int i = 0; i < 64; ++i) {
      if (c == kFree && state_.compare_exchange_weak(c, kLocked, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
        return;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      c = state_.load(std::memory_order_relaxed);
    }
    if (c != kContended) c = state_.exchange(kContended, std::memory_order_acquire);
    while (c != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      c = state_.exchange(kContended, std::memory_order_acquire);
    }
  }

  std::atomic<uint32_t> state_{kFree};
};

static_assert(sizeof(BucketMutex) == 4);

}  // namespace tarvok::common::xsync::detail
