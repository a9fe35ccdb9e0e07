/*
 * Checks the queue's order, its answers when empty, the trimming left to its owner, and that
 * concurrent pops neither lose nor repeat an item.
 */
#include "common/queue/queue.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tarvok::common::queue {
namespace {

struct Sample {
  int64_t time = 0;
  uint16_t delay = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

TEST(Queue, EmptyGivesEmptyItems) {
  Queue<Sample> q(10);
  EXPECT_EQ(q.Pop(), Sample{});
  EXPECT_EQ(q.Last(), Sample{});
  EXPECT_TRUE(q.Copy().empty());
  EXPECT_EQ(q.Len(), 0u);
  // A Put without items compiles to an empty body and takes no lock.
  q.Put();
  EXPECT_EQ(q.Len(), 0u);
}

TEST(Queue, FirstInFirstOut) {
  Queue<std::string> q(2);
  q.Put("a", "b");
  q.Put(std::string("c"));
  EXPECT_EQ(q.Last(), "c");
  EXPECT_EQ(q.Copy(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Pop(), "b");
  EXPECT_EQ(q.Pop(), "c");
  EXPECT_EQ(q.Pop(), "");
}

TEST(Queue, TrimmedByOwnerKeepsNewestTen) {
  Queue<Sample> q(10);
  for (int i = 1; i <= 11; ++i) {
    q.Put(Sample{i, static_cast<uint16_t>(i)});
    // The eleventh Put makes the length 11, so one Pop drops time 1 and leaves 2 to 11.
    if (q.Len() > 10) q.Pop();
  }
  auto all = q.Copy();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front().time, 2);
  EXPECT_EQ(all.back().time, 11);
}

TEST(Queue, ConcurrentPopsOnEmptyingQueue) {
  Queue<int> q;
  for (int i = 1; i <= 1000; ++i) q.Put(i);
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // 1600 pops meet 1000 items, so at least 600 find the queue empty and add 0; items start at
      // 1 to stay distinct from that.
      for (int i = 0; i < 400; ++i) sum += q.Pop();  // 0 once empty
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sum.load(), 1000 * 1001 / 2);
  EXPECT_EQ(q.Len(), 0u);
}

}  // namespace
}  // namespace tarvok::common::queue
