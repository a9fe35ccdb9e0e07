// Map: a concurrent hash map whose lookups take no lock and write nothing
// shared.
//
// Layout: a table of root buckets, each one cache line holding a tag word
// (one 7-bit tag per slot, 0x80 for an empty slot), five entry pointers, the
// link to the next overflow bucket of its chain and the chain's lock. Entries
// are immutable: an update puts a new entry into the slot. A chain that is
// full takes another overflow bucket until the map holds more than 3.75
// entries per root bucket; then the table doubles. A delete that empties a
// bucket halves the table when the map holds at most 5/128 entries per root
// bucket (never below 32 root buckets). The entry count lives in 8 to 32
// cache-line stripes.
//
// Readers: Load, Range, Size and the lock-free pre-checks of the writes read
// the current table, tag words, slots and links with atomic loads and confirm
// every tag match by comparing the key, so a slot seen half-written answers
// correctly for the moment it was read. Writers lock the root bucket of the
// key's chain; at most one resize runs at a time and writers that meet it
// wait and retry on the new table.
//
// Reclamation: epoch-based (epoch.h). Readers walk three levels that writers
// replace independently (the table, the chain, the entry); hazard pointers
// would need a publish-and-revalidate step at each level, and Range hands out
// references to many entries across a visitor call. With epochs each
// operation pins once, and replaced entries and tables are freed only after
// every thread that could have read them has unpinned. A table replaced by a
// grow or shrink shares its entries with its successor, so it is retired
// without them; a cleared table is retired with its entries. The price:
// removed values are destroyed later and on another thread, and a stalled
// pinned thread (a slow Range visitor) holds back reclamation.
//
// Rules for callers: the function passed to LoadOrStoreFn runs under the lock
// of the key's chain and must neither write to this map nor Range it (Load is
// allowed). Range's visitor runs with no lock held and may call anything.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/maphash/maphash.h"
#include "common/xsync/bucket_mutex.h"
#include "common/xsync/epoch.h"

namespace tarvok::common::xsync {

namespace detail {
struct MapPeer;  // test access to the table shape
}

// What a compute function asks for.
enum class ComputeOp { kLeave = 0, kWrite = 1, kDelete = 2 };

template <typename K, typename V, typename Hash = maphash::Hasher<K>,
          typename KeyEqual = std::equal_to<K>>
class Map {
 public:
  Map() = default;
  ~Map();
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value stored under key, or nullopt.
  std::optional<V> Load(const K& key) const;

  // Inserts key or replaces its value.
  void Store(const K& key, V value);

  // (existing value, true) when key is present; otherwise stores value and
  // returns (value, false).
  std::pair<V, bool> LoadOrStore(const K& key, V value);

  // (existing value, true) when key is present; otherwise calls fn() once,
  // under the chain's lock, stores its result and returns (result, false).
  template <typename Fn>
  std::pair<V, bool> LoadOrStoreFn(const K& key, Fn&& fn);

  // Removes key and returns what it held, or nullopt.
  std::optional<V> LoadAndDelete(const K& key);
  void Delete(const K& key) { (void)DoCompute<PreCheck::kDeleteIfPresent, false>(key, DeleteFn{}); }

  // Calls visit(key, value) for each entry until it returns false. Each key is
  // visited at most once; a chain is seen as it was when Range reached it.
  template <typename Visitor>
  void Range(Visitor&& visit) const;

  // Sum of the stripes; exact only while no write is under way.
  int64_t Size() const;

  // Replaces the table by an empty one of the minimum length.
  void Clear();

 private:
  friend struct detail::MapPeer;

  static constexpr int kSlots = 5;
  static constexpr int64_t kMinTableLen = 32;
  static constexpr uint64_t kEmptyTags = 0x8080808080808080ULL;
  static constexpr uint64_t kSlotTopBits = 0x0000008080808080ULL;
  static constexpr uint64_t kLowBits = 0x0101010101010101ULL;
  static constexpr uint8_t kEmptyTag = 0x80;

  enum class PreCheck { kNone, kReturnExisting, kDeleteIfPresent };
  enum class ResizeHint { kGrow = 0, kShrink = 1, kClear = 2 };

  struct Entry {
    const K key;
    const V value;
  };

  struct alignas(64) Bucket {
    std::atomic<uint64_t> tags{kEmptyTags};
    std::atomic<Entry*> entries[kSlots] = {};
    std::atomic<Bucket*> next{nullptr};
    // Used in root buckets only; guards the whole chain.
    detail::BucketMutex mu;
  };
  static_assert(sizeof(Bucket) == 64, "a bucket fills exactly one cache line");

  struct alignas(64) Stripe {
    std::atomic<int64_t> c{0};
  };
  static_assert(sizeof(Stripe) == 64);

  struct Table {
    explicit Table(int64_t length)
        : len(length),
          mask(static_cast<size_t>(length) - 1),
          stripe_count(std::clamp<int64_t>(length / 1024, 8, 32)),
          seed(maphash::MakeSeed()),
          buckets(new Bucket[static_cast<size_t>(length)]),
          stripes(new Stripe[static_cast<size_t>(stripe_count)]) {}
    // Frees the overflow buckets; entries are freed by the owner that knows
    // whether they are shared with another table.
    ~Table() {
      for (int64_t i = 0; i < len; ++i) {
        Bucket* b = buckets[static_cast<size_t>(i)].next.load(std::memory_order_relaxed);
        while (b != nullptr) {
          Bucket* n = b->next.load(std::memory_order_relaxed);
          delete b;
          b = n;
        }
      }
    }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    const int64_t len;
    const size_t mask;
    const int64_t stripe_count;
    const uint64_t seed;
    const std::unique_ptr<Bucket[]> buckets;
    const std::unique_ptr<Stripe[]> stripes;
  };

  struct Place {
    size_t index;
    uint8_t tag;
  };

  // The value a compute function asks to write, or the other ops.
  struct Computed {
    ComputeOp op;
    std::optional<V> value;
  };

  struct Outcome {
    std::optional<V> value;
    bool loaded = false;
  };

  struct DeleteFn {
    Computed operator()(const Entry*) const { return {ComputeOp::kDelete, std::nullopt}; }
  };

  static uint64_t Broadcast(uint8_t b) { return kLowBits * b; }
  // Marks (top bit) each zero byte; may also mark a byte above a zero byte,
  // so every mark is confirmed by comparing the key.
  static uint64_t MarkZeroBytes(uint64_t w) { return (w - kLowBits) & ~w & kEmptyTags; }
  static int FirstMarkedByteIndex(uint64_t marks) { return std::countr_zero(marks) / 8; }
  static uint64_t SetByte(uint64_t w, uint8_t b, int i) {
    const int shift = i * 8;
    return (w & ~(uint64_t{0xff} << shift)) | (uint64_t{b} << shift);
  }
  static int64_t GrowThreshold(int64_t len) {
    return static_cast<int64_t>(static_cast<double>(len) * kSlots * 0.75);
  }
  static int64_t ShrinkThreshold(int64_t len) { return (len * kSlots) / 128; }

  Place Locate(const Table* t, const K& key) const {
    const uint64_t h = hash_(t->seed, key);
    return {static_cast<size_t>(h >> 7) & t->mask, static_cast<uint8_t>(h & 0x7f)};
  }

  // The current table, built on first use. Lock-free: concurrent first users
  // race to publish and the losers drop their unpublished tables.
  Table* CurrentTable() const {
    Table* t = table_.load(std::memory_order_seq_cst);
    if (t != nullptr) return t;
    auto* fresh = new Table(kMinTableLen);
    Table* expected = nullptr;
    if (table_.compare_exchange_strong(expected, fresh, std::memory_order_seq_cst)) return fresh;
    delete fresh;
    return expected;
  }

  // Lock-free scan of a chain; caller is pinned.
  const Entry* Find(const Bucket* root, const K& key, uint8_t tag) const {
    const uint64_t want = Broadcast(tag);
    for (const Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
      uint64_t marks = MarkZeroBytes(b->tags.load(std::memory_order_acquire) ^ want) & kSlotTopBits;
      while (marks != 0) {
        const int i = FirstMarkedByteIndex(marks);
        marks &= marks - 1;
        const Entry* e = b->entries[i].load(std::memory_order_seq_cst);
        if (e != nullptr && eq_(e->key, key)) return e;
      }
    }
    return nullptr;
  }

  static int64_t SumSize(const Table* t) {
    int64_t sum = 0;
    for (int64_t i = 0; i < t->stripe_count; ++i) {
      sum += t->stripes[static_cast<size_t>(i)].c.load(std::memory_order_relaxed);
    }
    return sum;
  }
  static void AddSize(Table* t, size_t bucket_index, int64_t delta) {
    t->stripes[bucket_index & static_cast<size_t>(t->stripe_count - 1)].c.fetch_add(
        delta, std::memory_order_relaxed);
  }

  static void DeleteEntries(Table* t) {
    for (int64_t i = 0; i < t->len; ++i) {
      for (Bucket* b = &t->buckets[static_cast<size_t>(i)]; b != nullptr;
           b = b->next.load(std::memory_order_relaxed)) {
        for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
      }
    }
  }
  static void DeleteTableOnly(void* p) { delete static_cast<Table*>(p); }
  static void DeleteTableWithEntries(void* p) {
    auto* t = static_cast<Table*>(p);
    DeleteEntries(t);
    delete t;
  }

  template <PreCheck kPre, bool kWantValue, typename F>
  Outcome DoCompute(const K& key, F&& f);

  // Returns false only when another resize was already running (this one
  // then waited for it and did nothing).
  bool Resize(Table* known, ResizeHint hint);
  void WaitForResize() const {
    std::unique_lock lock(resize_mu_);
    resize_cond_.wait(lock, [this] { return !resizing_.load(std::memory_order_acquire); });
  }
  int64_t CopyBucket(Bucket* root, Table* dst) const;
  static void AppendToBucket(uint8_t tag, Entry* e, Bucket* root);

  std::atomic<int64_t> total_growths_{0};
  std::atomic<int64_t> total_shrinks_{0};
  std::atomic<bool> resizing_{false};
  mutable std::mutex resize_mu_;
  mutable std::condition_variable resize_cond_;
  mutable std::atomic<Table*> table_{nullptr};
  [[no_unique_address]] Hash hash_;
  [[no_unique_address]] KeyEqual eq_;
};

template <typename K, typename V, typename H, typename E>
Map<K, V, H, E>::~Map() {
  if (Table* t = table_.load(std::memory_order_acquire)) DeleteTableWithEntries(t);
}

template <typename K, typename V, typename H, typename E>
std::optional<V> Map<K, V, H, E>::Load(const K& key) const {
  detail::EpochGuard pin;
  const Table* t = CurrentTable();
  const Place p = Locate(t, key);
  if (const Entry* e = Find(&t->buckets[p.index], key, p.tag)) return e->value;
  return std::nullopt;
}

template <typename K, typename V, typename H, typename E>
void Map<K, V, H, E>::Store(const K& key, V value) {
  (void)DoCompute<PreCheck::kNone, false>(key, [&value](const Entry*) {
    return Computed{ComputeOp::kWrite, std::move(value)};
  });
}

template <typename K, typename V, typename H, typename E>
std::pair<V, bool> Map<K, V, H, E>::LoadOrStore(const K& key, V value) {
  Outcome o = DoCompute<PreCheck::kReturnExisting, true>(key, [&value](const Entry* old) {
    if (old != nullptr) return Computed{ComputeOp::kLeave, std::nullopt};
    return Computed{ComputeOp::kWrite, std::move(value)};
  });
  return {std::move(*o.value), o.loaded};
}

template <typename K, typename V, typename H, typename E>
template <typename Fn>
std::pair<V, bool> Map<K, V, H, E>::LoadOrStoreFn(const K& key, Fn&& fn) {
  Outcome o = DoCompute<PreCheck::kReturnExisting, true>(key, [&fn](const Entry* old) {
    if (old != nullptr) return Computed{ComputeOp::kLeave, std::nullopt};
    return Computed{ComputeOp::kWrite, V(fn())};
  });
  return {std::move(*o.value), o.loaded};
}

template <typename K, typename V, typename H, typename E>
std::optional<V> Map<K, V, H, E>::LoadAndDelete(const K& key) {
  return DoCompute<PreCheck::kDeleteIfPresent, true>(key, DeleteFn{}).value;
}

template <typename K, typename V, typename H, typename E>
template <typename Visitor>
void Map<K, V, H, E>::Range(Visitor&& visit) const {
  detail::EpochGuard pin;
  Table* t = CurrentTable();
  std::vector<const Entry*> batch;
  batch.reserve(80);
  for (int64_t i = 0; i < t->len; ++i) {
    Bucket* root = &t->buckets[static_cast<size_t>(i)];
    batch.clear();
    root->mu.lock();
    for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      for (auto& slot : b->entries) {
        if (const Entry* e = slot.load(std::memory_order_relaxed)) batch.push_back(e);
      }
    }
    root->mu.unlock();
    for (const Entry* e : batch) {
      if (!visit(e->key, e->value)) return;
    }
  }
}

template <typename K, typename V, typename H, typename E>
int64_t Map<K, V, H, E>::Size() const {
  detail::EpochGuard pin;
  return SumSize(CurrentTable());
}

template <typename K, typename V, typename H, typename E>
void Map<K, V, H, E>::Clear() {
  detail::EpochGuard pin;
  // A clear that meets a grow or shrink in progress waits for it and then
  // clears the table that resize produced; giving up would leave the map full
  // while the caller believes it empty.
  while (!Resize(CurrentTable(), ResizeHint::kClear)) {
  }
}

template <typename K, typename V, typename H, typename E>
template <typename Map<K, V, H, E>::PreCheck kPre, bool kWantValue, typename F>
typename Map<K, V, H, E>::Outcome Map<K, V, H, E>::DoCompute(const K& key, F&& f) {
  detail::EpochGuard pin;
  for (;;) {
    Table* t = CurrentTable();
    const Place p = Locate(t, key);
    Bucket* root = &t->buckets[p.index];

    if constexpr (kPre == PreCheck::kReturnExisting) {
      if (const Entry* e = Find(root, key, p.tag)) return {e->value, true};
    } else if constexpr (kPre == PreCheck::kDeleteIfPresent) {
      if (Find(root, key, p.tag) == nullptr) return {};
    }

    root->mu.lock();
    if (resizing_.load(std::memory_order_acquire)) {
      root->mu.unlock();
      WaitForResize();
      continue;
    }
    if (table_.load(std::memory_order_seq_cst) != t) {
      root->mu.unlock();
      continue;
    }

    // We are the only writer of this chain now, so relaxed loads see the
    // latest state (the lock orders us after the previous writer).
    const uint64_t want = Broadcast(p.tag);
    Bucket* free_bucket = nullptr;
    int free_slot = -1;
    Bucket* last = root;
    for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      last = b;
      const uint64_t tags = b->tags.load(std::memory_order_relaxed);
      if (free_bucket == nullptr) {
        if (const uint64_t empty = tags & kSlotTopBits; empty != 0) {
          free_bucket = b;
          free_slot = FirstMarkedByteIndex(empty);
        }
      }
      uint64_t marks = MarkZeroBytes(tags ^ want) & kSlotTopBits;
      while (marks != 0) {
        const int i = FirstMarkedByteIndex(marks);
        marks &= marks - 1;
        Entry* e = b->entries[i].load(std::memory_order_relaxed);
        if (e == nullptr || !eq_(e->key, key)) continue;

        Computed c = f(static_cast<const Entry*>(e));
        Outcome out;
        out.loaded = true;
        if constexpr (kWantValue) out.value.emplace(e->value);
        switch (c.op) {
          case ComputeOp::kLeave:
            root->mu.unlock();
            return out;
          case ComputeOp::kWrite:
            b->entries[i].store(new Entry{key, std::move(*c.value)}, std::memory_order_seq_cst);
            root->mu.unlock();
            detail::RetireObject(e);
            return out;
          case ComputeOp::kDelete: {
            const uint64_t left = SetByte(tags, kEmptyTag, i);
            b->tags.store(left, std::memory_order_release);
            b->entries[i].store(nullptr, std::memory_order_seq_cst);
            root->mu.unlock();
            AddSize(t, p.index, -1);
            detail::RetireObject(e);
            if (left == kEmptyTags) Resize(t, ResizeHint::kShrink);
            return out;
          }
        }
      }
    }

    if (free_bucket == nullptr && SumSize(t) > GrowThreshold(t->len)) {
      root->mu.unlock();
      Resize(t, ResizeHint::kGrow);
      continue;
    }

    Computed c = f(static_cast<const Entry*>(nullptr));
    if (c.op != ComputeOp::kWrite) {
      root->mu.unlock();
      return {};
    }
    auto* e = new Entry{key, std::move(*c.value)};
    Outcome out;
    if constexpr (kWantValue) out.value.emplace(e->value);
    if (free_bucket != nullptr) {
      // Tag first, then the entry: a reader that sees the tag without the
      // entry passes the slot over.
      const uint64_t tags = free_bucket->tags.load(std::memory_order_relaxed);
      free_bucket->tags.store(SetByte(tags, p.tag, free_slot), std::memory_order_release);
      free_bucket->entries[free_slot].store(e, std::memory_order_seq_cst);
    } else {
      auto* nb = new Bucket();
      nb->tags.store(SetByte(kEmptyTags, p.tag, 0), std::memory_order_relaxed);
      nb->entries[0].store(e, std::memory_order_relaxed);
      last->next.store(nb, std::memory_order_release);  // complete before it is linked
    }
    root->mu.unlock();
    AddSize(t, p.index, 1);
    return out;
  }
}

template <typename K, typename V, typename H, typename E>
bool Map<K, V, H, E>::Resize(Table* known, ResizeHint hint) {
  if (hint == ResizeHint::kShrink &&
      (known->len == kMinTableLen || SumSize(known) > ShrinkThreshold(known->len))) {
    return true;
  }
  bool idle = false;
  if (!resizing_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    WaitForResize();
    return false;
  }

  Table* current = table_.load(std::memory_order_seq_cst);
  const int64_t m = current->len;
  Table* fresh = nullptr;
  switch (hint) {
    case ResizeHint::kGrow:
      total_growths_.fetch_add(1, std::memory_order_relaxed);
      fresh = new Table(m * 2);
      break;
    case ResizeHint::kShrink:
      if (kMinTableLen < m && SumSize(current) <= ShrinkThreshold(m)) {
        total_shrinks_.fetch_add(1, std::memory_order_relaxed);
        fresh = new Table(m / 2);
      }
      break;
    case ResizeHint::kClear:
      fresh = new Table(kMinTableLen);
      break;
    default:
      std::fprintf(stderr, "unexpected resize hint: %d\n", static_cast<int>(hint));
      std::abort();
  }

  if (fresh != nullptr) {
    if (hint != ResizeHint::kClear) {
      for (int64_t i = 0; i < m; ++i) {
        const int64_t copied = CopyBucket(&current->buckets[static_cast<size_t>(i)], fresh);
        auto& stripe =
            fresh->stripes[static_cast<size_t>(i) & static_cast<size_t>(fresh->stripe_count - 1)];
        // Nobody else sees the new table yet.
        stripe.c.store(stripe.c.load(std::memory_order_relaxed) + copied,
                       std::memory_order_relaxed);
      }
    }
    table_.store(fresh, std::memory_order_seq_cst);
    detail::Retire(current, hint == ResizeHint::kClear ? &DeleteTableWithEntries : &DeleteTableOnly);
  }

  {
    std::lock_guard lock(resize_mu_);
    resizing_.store(false, std::memory_order_release);
  }
  resize_cond_.notify_all();
  return true;
}

template <typename K, typename V, typename H, typename E>
int64_t Map<K, V, H, E>::CopyBucket(Bucket* root, Table* dst) const {
  int64_t copied = 0;
  root->mu.lock();
  for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
    for (auto& slot : b->entries) {
      Entry* e = slot.load(std::memory_order_relaxed);
      if (e == nullptr) continue;
      const Place p = Locate(dst, e->key);
      AppendToBucket(p.tag, e, &dst->buckets[p.index]);
      ++copied;
    }
  }
  root->mu.unlock();
  return copied;
}

template <typename K, typename V, typename H, typename E>
void Map<K, V, H, E>::AppendToBucket(uint8_t tag, Entry* e, Bucket* root) {
  Bucket* b = root;
  for (;;) {
    for (int i = 0; i < kSlots; ++i) {
      if (b->entries[i].load(std::memory_order_relaxed) == nullptr) {
        b->tags.store(SetByte(b->tags.load(std::memory_order_relaxed), tag, i),
                      std::memory_order_relaxed);
        b->entries[i].store(e, std::memory_order_relaxed);
        return;
      }
    }
    Bucket* next = b->next.load(std::memory_order_relaxed);
    if (next == nullptr) break;
    b = next;
  }
  auto* nb = new Bucket();
  nb->tags.store(SetByte(kEmptyTags, tag, 0), std::memory_order_relaxed);
  nb->entries[0].store(e, std::memory_order_relaxed);
  b->next.store(nb, std::memory_order_relaxed);
}

}  // namespace tarvok::common::xsync
