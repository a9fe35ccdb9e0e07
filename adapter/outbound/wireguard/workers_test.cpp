#include "adapter/outbound/wireguard/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace tarvok::adapter::outbound::wireguard {
namespace {

// Every round runs each index once, on distinct threads, and returns only
// when all are done; rounds of any size follow each other.
TEST(CryptoWorkers, RunsEachIndexOnceAndWaits) {
  CryptoWorkers w(4);
  for (int round = 0; round < 300; ++round) {
    int count = 1 + round % 6;  // above the worker count too
    std::mutex mu;
    std::multiset<int> seen;
    std::set<std::thread::id> threads;
    std::atomic<int> finished{0};
    w.Run(count, [&](int i) {
      std::this_thread::yield();
      std::lock_guard lock(mu);
      seen.insert(i);
      threads.insert(std::this_thread::get_id());
      finished.fetch_add(1);
    });
    int want = std::min(count, 4);
    ASSERT_EQ(finished.load(), want) << "round " << round;
    ASSERT_EQ(seen.size(), static_cast<size_t>(want));
    for (int i = 0; i < want; ++i) EXPECT_EQ(seen.count(i), 1u) << "round " << round;
    EXPECT_EQ(threads.size(), static_cast<size_t>(want));
  }
}

}  // namespace
}  // namespace tarvok::adapter::outbound::wireguard
