#include "common/observable/observable.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime/test_util.h"

namespace tarvok::common::observable {
namespace {

using lib::runtime::ErrChannelClosed;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

template <typename T>
T Get(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
  return f.get();
}

TEST(Observable, FullSubscriberMissesItemsOthersKeepEverything) {
  Observable<int> obs;
  auto reader = obs.Subscribe();
  auto stalled = obs.Subscribe();
  ASSERT_TRUE(reader && stalled);

  // The reader drains after each item; the stalled one never reads.
  const int total = static_cast<int>(kSubscriberBuffer) + 50;
  std::vector<int> got;
  for (int i = 0; i < total; ++i) {
    EXPECT_EQ(obs.Publish(i), 2u) << i;
    while (auto v = reader->TryReceive()) got.push_back(*v);
    EXPECT_EQ(stalled->Missed(), i < static_cast<int>(kSubscriberBuffer)
                                     ? 0u
                                     : static_cast<uint64_t>(i) + 1 - kSubscriberBuffer)
        << i;
  }
  EXPECT_EQ(reader->Missed(), 0u);
  ASSERT_EQ(got.size(), static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) EXPECT_EQ(got[i], i);

  // The stalled one holds the first items, in order, and can still leave.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(stalled->TryReceive(), i);
  obs.UnSubscribe(*stalled);
  EXPECT_TRUE(stalled->Closed());
  EXPECT_EQ(obs.Publish(-1), 1u);
}

TEST(Observable, CloseEndsEverySubscriberAndRefusesNewOnes) {
  Observable<std::string> obs;
  auto sub = obs.Subscribe();
  ASSERT_TRUE(sub);
  obs.Publish("last");
  obs.Close();
  obs.Close();

  auto late = obs.Subscribe();
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrObservableClosed()));
  EXPECT_EQ(late.error().Message(), "observable is closed");
  EXPECT_EQ(obs.Publish("dropped"), 0u);

  auto ex = SharedRuntime().Next();
  auto first = RunOn(ex, sub->Receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "last");
  auto end = RunOn(ex, sub->Receive());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrChannelClosed()));
  obs.UnSubscribe(*sub);  // still registered; closing again is harmless
}

TEST(Observable, ReceiveWakesOnPublishAndOnUnSubscribe) {
  Observable<int> obs;
  auto sub = obs.Subscribe();
  ASSERT_TRUE(sub);
  auto ex = SharedRuntime().Next();
  auto waiting = boost::asio::co_spawn(ex, sub->Receive(), boost::asio::use_future);
  obs.Publish(7);
  auto v = Get(waiting);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);

  auto waiting2 = boost::asio::co_spawn(ex, sub->Receive(), boost::asio::use_future);
  obs.UnSubscribe(*sub);
  obs.UnSubscribe(*sub);
  auto end = Get(waiting2);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrChannelClosed()));
}

// Readers in their own tasks on several workers, publishers on several
// threads: each reader gets the items in one order that all readers share,
// and what a reader did not get it counts as missed.
TEST(Observable, ConcurrentReadersShareOneOrderAndAccountForEveryItem) {
  Observable<std::pair<int, int>> obs;  // (publisher, number)
  constexpr int kReaders = 6;
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 3000;
  std::vector<Subscription<std::pair<int, int>>> subs;
  for (int i = 0; i < kReaders; ++i) {
    auto s = obs.Subscribe();
    ASSERT_TRUE(s);
    subs.push_back(*s);
  }
  using Got = std::vector<std::pair<int, int>>;
  auto read_all = [](Subscription<std::pair<int, int>> sub,
                     size_t batch) -> boost::asio::awaitable<Got> {
    Got got;
    for (;;) {
      auto receiving = sub.ReceiveBatch(batch);
      auto items = co_await std::move(receiving);
      if (!items) break;
      for (const auto& item : *items) got.push_back(*item);
    }
    co_return got;
  };
  std::vector<std::future<Got>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(boost::asio::co_spawn(SharedRuntime().Next(),
                                            read_all(subs[i], i % 2 ? 1 : 64),
                                            boost::asio::use_future));
  }
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&obs, p] {
      for (int n = 0; n < kPerPublisher; ++n) {
        obs.Publish({p, n});
        if (n % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : publishers) t.join();
  obs.Close();  // readers drain what is queued, then see the end

  std::vector<Got> got;
  for (auto& r : readers) got.push_back(Get(r));
  // The position of every item in the longest sequence seen.
  size_t longest = 0;
  for (int i = 0; i < kReaders; ++i) {
    if (got[i].size() > got[longest].size()) longest = i;
  }
  std::map<std::pair<int, int>, size_t> place;
  for (size_t k = 0; k < got[longest].size(); ++k) place[got[longest][k]] = k;
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(got[i].size() + subs[i].Missed(), size_t{kPublishers * kPerPublisher}) << i;
    std::map<int, int> next;
    long last_place = -1;
    for (const auto& item : got[i]) {
      EXPECT_GE(item.second, next[item.first]) << "reader " << i << " publisher " << item.first;
      next[item.first] = item.second + 1;
      auto at = place.find(item);
      if (at == place.end()) continue;  // the longest one missed it
      EXPECT_GT(static_cast<long>(at->second), last_place) << "reader " << i;
      last_place = static_cast<long>(at->second);
    }
  }
}

// A reader that stops reading costs the publisher nothing and loses only its
// own items: first those that no longer fit its queue, then, once the ring
// has gone round, the queued ones the ring no longer holds. When it reads
// again it goes on in order with what comes next.
TEST(Observable, StalledReaderOvertakenByTheRingResumesInOrder) {
  Observable<int> obs;
  auto live = obs.Subscribe();
  auto stalled = obs.Subscribe();
  ASSERT_TRUE(live && stalled);
  const int kOvertake = static_cast<int>(kRingSize) + 10;
  for (int i = 0; i < 5; ++i) obs.Publish(i);
  EXPECT_EQ(stalled->TryReceive(), 0);
  for (int i = 5; i < kOvertake; ++i) {
    obs.Publish(i);
    ASSERT_EQ(live->TryReceive(), i - 5);
  }
  for (int i = kOvertake - 5; i < kOvertake; ++i) ASSERT_EQ(live->TryReceive(), i);
  EXPECT_EQ(live->Missed(), 0u);
  // Queued were 1..200; the ring now holds kOvertake-kRingSize = 10 on, so
  // 1..9 are gone.
  for (int i = 10; i <= static_cast<int>(kSubscriberBuffer); ++i) {
    ASSERT_EQ(stalled->TryReceive(), i);
  }
  EXPECT_EQ(stalled->TryReceive(), std::nullopt);
  EXPECT_EQ(stalled->Missed(), static_cast<uint64_t>(kOvertake - 1 - kSubscriberBuffer + 9));
  obs.Publish(-7);
  EXPECT_EQ(stalled->TryReceive(), -7);
  EXPECT_EQ(live->TryReceive(), -7);
}

// Subscribing, unsubscribing (also while the reader waits) and abandoning
// subscriptions while publishers run: nothing hangs or crashes, each reader's
// items keep their order, and dropped subscriptions leave the observable.
TEST(Observable, SubscribeAndUnSubscribeDuringDelivery) {
  Observable<int> obs;
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    int n = 0;
    while (!stop.load()) {
      obs.Publish(n++);
      if (n % 16 == 0) std::this_thread::yield();
    }
  });
  auto read_some = [](Subscription<int> sub, int want) -> boost::asio::awaitable<bool> {
    int last = -1;
    for (int k = 0; k < want; ++k) {
      auto receiving = sub.Receive();
      auto v = co_await std::move(receiving);
      if (!v) co_return true;  // unsubscribed from outside
      if (*v <= last) co_return false;
      last = *v;
    }
    co_return true;
  };
  for (int round = 0; round < 200; ++round) {
    auto a = obs.Subscribe();
    auto b = obs.Subscribe();
    ASSERT_TRUE(a && b);
    auto reading_a = boost::asio::co_spawn(SharedRuntime().Next(), read_some(*a, 20),
                                           boost::asio::use_future);
    auto reading_b = boost::asio::co_spawn(SharedRuntime().Next(), read_some(*b, 1 << 30),
                                           boost::asio::use_future);
    EXPECT_TRUE(Get(reading_a)) << round;
    obs.UnSubscribe(*a);
    obs.UnSubscribe(*b);  // b is reading or waiting: it sees the end
    EXPECT_TRUE(Get(reading_b)) << round;
    // Never unsubscribed, only let go.
    auto abandoned = obs.Subscribe();
    ASSERT_TRUE(abandoned);
  }
  stop = true;
  publisher.join();
  EXPECT_FALSE(obs.HasSubscribers());
}

// Shutdown: readers that wait are woken, queued items are still delivered
// before the end, and destroying the observable ends the readers too.
TEST(Observable, CloseWithItemsQueuedAndReadersWaiting) {
  std::vector<std::future<Result<std::vector<std::shared_ptr<const std::string>>>>> waiting;
  std::optional<Subscription<std::string>> queued;
  {
    Observable<std::string> obs;
    std::vector<Subscription<std::string>> idle;
    for (int i = 0; i < 8; ++i) {
      auto s = obs.Subscribe();
      ASSERT_TRUE(s);
      idle.push_back(*s);
      waiting.push_back(
          boost::asio::co_spawn(SharedRuntime().Next(), s->ReceiveBatch(4), boost::asio::use_future));
    }
    // The first publish wakes every waiting reader, each with the one item.
    obs.Publish("wake");
    for (auto& w : waiting) {
      auto got = Get(w);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(*got->front(), "wake");
    }
    waiting.clear();
    for (auto& s : idle) {
      waiting.push_back(
          boost::asio::co_spawn(SharedRuntime().Next(), s.ReceiveBatch(4), boost::asio::use_future));
    }
    auto q = obs.Subscribe();
    ASSERT_TRUE(q);
    queued = *q;
    for (int i = 0; i < 6; ++i) obs.Publish("line " + std::to_string(i));
    for (auto& w : waiting) {
      auto got = Get(w);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got->front(), "line 0");
    }
    waiting.clear();
    for (auto& s : idle) {
      // Drain, then wait for more: the destructor below must end the wait.
      while (s.TryReceive()) {
      }
      waiting.push_back(
          boost::asio::co_spawn(SharedRuntime().Next(), s.ReceiveBatch(4), boost::asio::use_future));
    }
  }
  for (auto& w : waiting) {
    auto end = Get(w);
    ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), ErrChannelClosed()));
  }
  auto ex = SharedRuntime().Next();
  auto first = RunOn(ex, queued->ReceiveBatch(4));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 4u);
  EXPECT_EQ(*first->back(), "line 3");
  auto rest = RunOn(ex, queued->ReceiveBatch(4));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ(*rest->back(), "line 5");
  auto end = RunOn(ex, queued->ReceiveBatch(4));
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrChannelClosed()));
  EXPECT_TRUE(queued->Closed());
}

// A subscriber's room bounds what it may leave unread (1 to
// kMaxSubscriberBuffer); the ring lets its items go once no subscriber is
// left to read them.
TEST(Observable, RoomPerSubscriberAndItemsLetGoWithTheLastReader) {
  struct Case {
    size_t asked;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {0, 1}, {1, 1}, {kSubscriberBuffer, kSubscriberBuffer}, {1024, 1024},
      {kRingSize * 4, kMaxSubscriberBuffer},
  };
  Observable<int> obs;
  std::vector<Subscription<int>> subs;
  for (const auto& c : cases) {
    auto s = obs.Subscribe(c.asked);
    ASSERT_TRUE(s);
    subs.push_back(*s);
  }
  auto first = std::make_shared<const int>(-1);
  std::weak_ptr<const int> first_seen = first;
  obs.Publish(std::move(first));
  const int total = static_cast<int>(kRingSize) - 1;
  for (int i = 1; i < total; ++i) obs.Publish(i);
  for (size_t k = 0; k < cases.size(); ++k) {
    std::vector<int> got;
    while (auto v = subs[k].TryReceive()) got.push_back(*v);
    ASSERT_EQ(got.size(), cases[k].kept) << cases[k].asked;
    EXPECT_EQ(got.front(), -1);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
    EXPECT_EQ(subs[k].Missed(), total - cases[k].kept) << cases[k].asked;
  }
  EXPECT_FALSE(first_seen.expired());  // still in the ring
  for (auto& s : subs) obs.UnSubscribe(s);
  EXPECT_FALSE(first_seen.expired());  // the readers may still drain
  subs.clear();
  EXPECT_TRUE(first_seen.expired());
  auto late = obs.Subscribe();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->TryReceive(), std::nullopt);
  obs.Publish(5);
  EXPECT_EQ(late->TryReceive(), 5);
}

}  // namespace
}  // namespace tarvok::common::observable
