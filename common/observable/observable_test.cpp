#include "common/observable/observable.h"

#include <string>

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
    size_t taken = obs.Publish(i);
    EXPECT_EQ(taken, i < static_cast<int>(kSubscriberBuffer) ? 2u : 1u) << i;
    while (auto v = reader->TryReceive()) got.push_back(*v);
  }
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

}  // namespace
}  // namespace tarvok::common::observable
