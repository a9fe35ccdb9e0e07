#include "common/xsync/epoch.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace tarvok::common::xsync::detail {
namespace {

struct Domain {
  alignas(64) std::atomic<ThreadRecord*> head{nullptr};
  std::mutex orphan_mu;
  std::vector<Retired> orphans;  // garbage left by threads that exited
};

// Never destroyed: threads that outlive static destruction may still unpin.
Domain& TheDomain() {
  static Domain* domain = new Domain();
  return *domain;
}

constexpr size_t kCollectBatch = 64;
constexpr uint32_t kCollectEveryUnpins = 128;

void Collect(ThreadRecord* r);

struct RecordReleaser {
  bool armed = false;
  ~RecordReleaser() {
    ThreadRecord* r = t_record;
    if (r == nullptr) return;
    if (r->nesting == 0) Collect(r);
    Domain& d = TheDomain();
    if (!r->garbage.empty()) {
      std::lock_guard lock(d.orphan_mu);
      d.orphans.insert(d.orphans.end(), r->garbage.begin(), r->garbage.end());
      has_orphans.store(true, std::memory_order_release);
    }
    r->garbage.clear();
    r->garbage.shrink_to_fit();
    r->nesting = 0;
    r->state.store(0, std::memory_order_seq_cst);
    t_record = nullptr;
    r->in_use.store(false, std::memory_order_release);
  }
};
thread_local RecordReleaser t_releaser;

}  // namespace

ThreadRecord* AcquireRecord() {
  Domain& d = TheDomain();
  ThreadRecord* r = nullptr;
  for (ThreadRecord* p = d.head.load(std::memory_order_acquire); p != nullptr; p = p->next) {
    bool expected = false;
    if (!p->in_use.load(std::memory_order_relaxed) &&
        p->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      r = p;
      break;
    }
  }
  if (r == nullptr) {
    r = new ThreadRecord();
    r->in_use.store(true, std::memory_order_relaxed);
    ThreadRecord* head = d.head.load(std::memory_order_relaxed);
    do {
      r->next = head;
    } while (!d.head.compare_exchange_weak(head, r, std::memory_order_release,
                                           std::memory_order_relaxed));
  }
  t_record = r;
  t_releaser.armed = true;  // makes sure the releaser exists for this thread
  return r;
}

namespace {

inline ThreadRecord* Record() {
  ThreadRecord* r = t_record;
  return r != nullptr ? r : AcquireRecord();
}

// Advances the global epoch when every pinned thread has seen the current one.
void TryAdvance(Domain& d) {
  uint64_t e = global_epoch.load(std::memory_order_seq_cst);
  for (ThreadRecord* p = d.head.load(std::memory_order_acquire); p != nullptr; p = p->next) {
    uint64_t s = p->state.load(std::memory_order_seq_cst);
    if ((s & 1) != 0 && (s >> 1) != e) return;
  }
  global_epoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst);
}

void TakeFreeable(std::vector<Retired>& from, uint64_t now, std::vector<Retired>& out) {
  size_t n = 0;
  while (n < from.size() && from[n].epoch + 2 <= now) ++n;
  if (n == 0) return;
  out.insert(out.end(), from.begin(), from.begin() + static_cast<ptrdiff_t>(n));
  from.erase(from.begin(), from.begin() + static_cast<ptrdiff_t>(n));
}

void Collect(ThreadRecord* r) {
  if (r->collecting) return;
  r->collecting = true;
  Domain& d = TheDomain();
  TryAdvance(d);
  uint64_t now = global_epoch.load(std::memory_order_seq_cst);
  std::vector<Retired> freeable;
  TakeFreeable(r->garbage, now, freeable);
  if (has_orphans.load(std::memory_order_acquire)) {
    std::unique_lock lock(d.orphan_mu, std::try_to_lock);
    if (lock.owns_lock()) {
      // Orphans come from several threads, so they are not in epoch order.
      auto keep = d.orphans.begin();
      for (auto it = d.orphans.begin(); it != d.orphans.end(); ++it) {
        if (it->epoch + 2 <= now) {
          freeable.push_back(*it);
        } else {
          *keep++ = *it;
        }
      }
      d.orphans.erase(keep, d.orphans.end());
      has_orphans.store(!d.orphans.empty(), std::memory_order_release);
    }
  }
  // Deleters may run destructors that use a Map again (and so pin and retire
  // on this thread); the list they would append to is no longer being walked.
  for (const Retired& g : freeable) g.del(g.p);
  r->collecting = false;
}

}  // namespace

void AfterUnpin(ThreadRecord* r) {
  if (r->garbage.size() >= kCollectBatch || ++r->unpins % kCollectEveryUnpins == 0) Collect(r);
}

void Retire(void* p, Deleter del) {
  ThreadRecord* r = Record();
  uint64_t e = global_epoch.load(std::memory_order_seq_cst);
  r->garbage.push_back(Retired{p, del, e});
}

void ReclaimNow() {
  ThreadRecord* r = Record();
  if (r->nesting != 0) return;
  // Three advances move everything retired so far past the two-epoch window,
  // unless another thread stays pinned.
  for (int i = 0; i < 3; ++i) TryAdvance(TheDomain());
  Collect(r);
}

size_t PendingRetired() {
  ThreadRecord* r = t_record;
  return r == nullptr ? 0 : r->garbage.size();
}

}  // namespace tarvok::common::xsync::detail
