// Concurrent use of Map across grows and shrinks. Each worker owns a key
// range and checks every answer for its own keys against a private model
// (nobody else writes them); a ranger checks that every visited value belongs
// to its key; all threads race LoadOrStoreFn on a shared key set, whose
// functions must run once per key. Bounded by iteration counts, not time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/xsync/map.h"
#include "common/xsync/map_test_peer.h"

namespace tarvok::common::xsync {
namespace {

// Values live on the heap, so a value freed while a reader still copies it
// shows up under AddressSanitizer.
std::string ValueFor(uint64_t key, uint64_t version) {
  return std::to_string(key) + "/" + std::to_string(version) + "/padding-to-leave-small-strings";
}

bool ValueBelongsTo(const std::string& value, uint64_t key) {
  return value.rfind(std::to_string(key) + "/", 0) == 0;
}

constexpr uint64_t kKeysPerWorker = 1536;
constexpr uint64_t kSharedBase = uint64_t{1} << 40;
constexpr uint64_t kSharedKeys = 32;  // few, so a drained map is small enough to shrink

int WorkerCount() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4u, 8u));
}

TEST(MapStress, ConcurrentWritersReadersAndRangeAcrossGrowAndShrink) {
  Map<uint64_t, std::string> m;
  const int workers = WorkerCount();
  const int rounds = 6;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::atomic<int>> shared_calls(kSharedKeys);
  std::atomic<int64_t> max_seen_size{0};
  // Phases run in step, so the drains empty the map together and it shrinks.
  std::barrier phase(workers);

  auto worker = [&](int id) {
    std::mt19937_64 rng(static_cast<uint64_t>(id) * 7919 + 1);
    const uint64_t base = static_cast<uint64_t>(id) * kKeysPerWorker;
    std::vector<std::optional<uint64_t>> model(kKeysPerWorker);  // version held per key
    uint64_t version = 0;
    auto check = [&](uint64_t k, const std::optional<std::string>& got) {
      const auto& want = model[k - base];
      bool ok = want ? (got && *got == ValueFor(k, *want)) : !got;
      if (!ok) failures.fetch_add(1);
    };
    for (int round = 0; round < rounds; ++round) {
      // Fill: pushes the table through several grows.
      for (uint64_t i = 0; i < kKeysPerWorker; ++i) {
        const uint64_t k = base + i;
        if (rng() % 2 == 0) {
          m.Store(k, ValueFor(k, ++version));
          model[i] = version;
        } else {
          auto [v, loaded] = m.LoadOrStore(k, ValueFor(k, ++version));
          if (loaded != model[i].has_value()) failures.fetch_add(1);
          if (!loaded) model[i] = version;
          check(k, v);
        }
        if (i % 3 == 0) {
          const uint64_t s = kSharedBase + rng() % kSharedKeys;
          auto [v, loaded] = m.LoadOrStoreFn(s, [&] {
            shared_calls[s - kSharedBase].fetch_add(1);
            return ValueFor(s, 0);
          });
          if (v != ValueFor(s, 0)) failures.fetch_add(1);
        }
        const uint64_t probe = base + rng() % kKeysPerWorker;
        check(probe, m.Load(probe));
      }
      phase.arrive_and_wait();
      max_seen_size.store(std::max(max_seen_size.load(), m.Size()));
      // Mixed churn.
      for (int n = 0; n < 3000; ++n) {
        const uint64_t i = rng() % kKeysPerWorker, k = base + i;
        switch (rng() % 4) {
          case 0:
            check(k, m.Load(k));
            break;
          case 1:
            m.Store(k, ValueFor(k, ++version));
            model[i] = version;
            break;
          case 2: {
            auto got = m.LoadAndDelete(k);
            check(k, got);
            model[i].reset();
            break;
          }
          case 3:
            m.Delete(k);
            model[i].reset();
            break;
        }
      }
      phase.arrive_and_wait();
      // Drain: empties buckets of a nearly empty map, so tables halve.
      for (uint64_t i = 0; i < kKeysPerWorker; ++i) {
        const uint64_t k = base + i;
        check(k, m.LoadAndDelete(k));
        model[i].reset();
        check(k, m.Load(k));
      }
      phase.arrive_and_wait();
    }
  };

  auto ranger = [&] {
    while (!done.load()) {
      std::unordered_set<uint64_t> seen;
      m.Range([&](const uint64_t& k, const std::string& v) {
        if (!ValueBelongsTo(v, k) || !seen.insert(k).second) failures.fetch_add(1);
        return true;
      });
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) threads.emplace_back(worker, i);
  std::thread range_thread(ranger);
  for (auto& t : threads) t.join();
  done.store(true);
  range_thread.join();

  EXPECT_EQ(failures.load(), 0);
  // Only the shared keys remain, each made exactly once.
  EXPECT_EQ(m.Size(), [&] {
    int64_t n = 0;
    for (auto& c : shared_calls) n += c.load() > 0;
    return n;
  }());
  for (uint64_t s = 0; s < kSharedKeys; ++s) {
    EXPECT_LE(shared_calls[s].load(), 1) << s;
    if (shared_calls[s].load() == 1) {
      EXPECT_EQ(m.Load(kSharedBase + s), ValueFor(kSharedBase + s, 0));
    }
  }
  EXPECT_GT(max_seen_size.load(), 120);
  EXPECT_GT(detail::MapPeer::Growths(m), 0);
  EXPECT_GT(detail::MapPeer::Shrinks(m), 0);
}

// Readers hammer a small key set whose values are replaced and whose table is
// cleared under them: every answer is either absent or a value of its key.
TEST(MapStress, LoadsDuringReplaceAndClear) {
  Map<uint64_t, std::string> m;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int64_t> hits{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      uint64_t k = static_cast<uint64_t>(r);
      while (!done.load()) {
        k = (k * 31 + 7) % 300;
        if (auto v = m.Load(k)) {
          hits.fetch_add(1);
          if (!ValueBelongsTo(*v, k)) failures.fetch_add(1);
        }
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    for (uint64_t k = 0; k < 300; ++k) m.Store(k, ValueFor(k, static_cast<uint64_t>(round)));
    if (round % 10 == 9) m.Clear();
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(hits.load(), 0);
}

}  // namespace
}  // namespace tarvok::common::xsync
