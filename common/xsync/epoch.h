// Epoch-based reclamation for the lock-free readers of Map.
//
// A thread pins itself (EpochGuard) before it reads shared pointers and unpins
// when it no longer holds any. A writer that unlinks an object hands it to
// Retire instead of deleting it; the object is freed once the global epoch
// has advanced twice past the epoch in which it was retired. The epoch only
// advances when every pinned thread has observed the current one, so an
// object is never freed while a thread that could have read a pointer to it
// is still pinned.
//
// Ordering: the pin store, the reads and writes of the global epoch, the scan
// of the thread records, and the stores and loads of every pointer that is
// later retired are sequentially consistent. That gives the store-load order
// the scheme needs (a thread that pins after a scan sees every unlink made
// before that scan) without stand-alone fences, which ThreadSanitizer does not
// model.
//
// Costs and limits: one pin per operation (a store to a cache line owned by
// the thread); a thread that stays pinned (a long Range visitor) delays all
// reclamation, which costs memory, not correctness; retired objects are
// destroyed later, on whichever thread collects them, so their destructors
// must not depend on the thread or the moment they run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvok::common::xsync::detail {

using Deleter = void (*)(void*);

struct Retired {
  void* p;
  Deleter del;
  uint64_t epoch;
};

// One per thread that ever pinned; records are reused after their thread
// exits and are never freed, so a scan may walk the list without protection.
struct alignas(64) ThreadRecord {
  // (epoch << 1) | 1 while pinned, 0 while not.
  std::atomic<uint64_t> state{0};
  std::atomic<bool> in_use{false};
  // Written before the record is published, never changed afterwards.
  ThreadRecord* next = nullptr;

  // Owned by the thread that holds the record.
  uint32_t nesting = 0;
  uint32_t unpins = 0;
  bool collecting = false;
  std::vector<Retired> garbage;  // in non-decreasing epoch order
};

// The pin fast path is inline: it runs once per map operation.
alignas(64) inline std::atomic<uint64_t> global_epoch{2};
alignas(64) inline std::atomic<bool> has_orphans{false};  // garbage of exited threads waits
inline thread_local ThreadRecord* t_record = nullptr;

ThreadRecord* AcquireRecord();
// Called by the outermost unpin when there is garbage to collect.
void AfterUnpin(ThreadRecord* r);

// Pins the calling thread for the guard's lifetime. Guards nest.
class EpochGuard {
 public:
  EpochGuard() {
    ThreadRecord* r = t_record;
    if (r == nullptr) [[unlikely]] {
      r = AcquireRecord();
    }
    if (r->nesting++ == 0) {
      const uint64_t e = global_epoch.load(std::memory_order_seq_cst);
      r->state.store((e << 1) | 1, std::memory_order_seq_cst);
    }
  }
  ~EpochGuard() {
    ThreadRecord* r = t_record;
    if (--r->nesting != 0) return;
    r->state.store(0, std::memory_order_release);
    if (!r->garbage.empty() || has_orphans.load(std::memory_order_relaxed)) [[unlikely]] {
      AfterUnpin(r);
    }
  }
  EpochGuard(const EpochGuard&) = delete;
  EpochGuard& operator=(const EpochGuard&) = delete;
};

// Queues p for deletion by del once no pinned thread can reach it. The caller
// must already have made p unreachable for threads that pin from now on. Never
// runs a deleter itself, so it is safe under a lock; deleters run when the
// outermost guard of a thread ends, or at thread exit.
void Retire(void* p, Deleter del);

template <typename T>
void RetireObject(T* p) {
  Retire(p, [](void* q) { delete static_cast<T*>(q); });
}

// Tries to free everything retired so far (advancing the epoch as far as the
// pinned threads allow). Must be called unpinned. For tests and shutdown.
void ReclaimNow();

// Number of objects retired by the calling thread and not yet freed.
size_t PendingRetired();

}  // namespace tarvok::common::xsync::detail
