/*
 * Exercises channels first from a single thread with the try operations, then with coroutines
 * spread over the workers of a shared runtime. Coroutines are started with co_spawn and observed
 * through futures, while RunOn runs one and hands back its result. Tests that need a peer to be
 * blocked already start it, flush its executor and only then act. Consumers stop on the closed
 * error, so the tests close a channel after its producers have finished and before collecting what
 * was received.
 */
#include "lib/runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lib/runtime/runtime.h"
#include "lib/runtime/test_util.h"

namespace tarvok::lib::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::RunOn;

// Runs an empty coroutine on ex and waits for it. Work spawned earlier on the same executor gets
// its turn first, so a send or receive that has to block is queued in the channel by the time this
// returns.
void Flush(const asio::any_io_executor& ex) {
  RunOn(ex, []() -> asio::awaitable<void> { co_return; }());
}

TEST(Channel, BufferedTryOperationsKeepOrder) {
  Channel<std::string> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));  // full
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryReceive(), "a");
  EXPECT_TRUE(ch.TrySend("c"));
  EXPECT_EQ(ch.TryReceive(), "b");
  EXPECT_EQ(ch.TryReceive(), "c");
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  // Unbuffered: a try-send only succeeds when a receiver is waiting.
  Channel<int> unbuffered;
  // With capacity 0 the check count_ < capacity_ is 0 < 0, so nothing is ever buffered and a value
  // can only go straight to a queued receiver.
  EXPECT_FALSE(unbuffered.TrySend(1));
  EXPECT_EQ(unbuffered.TryReceive(), std::nullopt);
}

// The ring grows as values queue up and is let go when a large one drains:
// order, capacity and the values themselves must survive every step,
// including a ring whose queued values wrap around its end when it grows.
TEST(Channel, GrowingAndShrinkingRingKeepsOrderAndCapacity) {
  // The ring grows through 4, 8, 16, 32, 64 and 128 slots and then to 200, where capacity caps the
  // doubling.
  Channel<std::string> ch(200);
  int next_in = 0;
  int next_out = 0;
  // The 40-character prefix makes the strings too long for the usual in-object storage, so they
  // own heap memory and a value lost or destroyed twice while moving between rings is likelier to
  // show.
  auto value = [](int i) { return std::string(40, 'x') + std::to_string(i); };
  // Offset the head so that later growth copies a wrapped ring.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.TrySend(value(next_in++)));
  // Leaves one value in slot 2 of a four-slot ring. The next three go to slots 3, 0 and 1, so the
  // first growth has to copy in the order 2, 3, 0, 1.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(ch.TryReceive(), value(next_out++));
  // Each round fills the channel until a send is refused; next_in stays put on refusal, so that
  // number is sent again later. Draining to empty frees the 200-slot ring, and the next round
  // grows from nothing.
  for (int round = 0; round < 3; ++round) {
    while (ch.TrySend(value(next_in))) ++next_in;
    EXPECT_EQ(ch.Size(), 200u);
    for (int i = 0; i < 150; ++i) ASSERT_EQ(ch.TryReceive(), value(next_out++));
    // The 50 values left sit in slots 150 to 199, so these 100 wrap round to slots 0 to 99.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.TrySend(value(next_in++)));
    while (auto v = ch.TryReceive()) ASSERT_EQ(*v, value(next_out++));
    EXPECT_EQ(next_out, next_in);
    EXPECT_EQ(ch.Size(), 0u);
  }
  EXPECT_EQ(ch.Capacity(), 200u);
}

// Returns the sum of the numbers sent, for comparison with what arrives. The move-only element
// type means a value can be handed on but not copied.
asio::awaitable<int64_t> SendRange(Channel<std::unique_ptr<int>> ch, int from, int to) {
  int64_t sent = 0;
  for (int i = from; i < to; ++i) {
    auto sending = ch.Send(std::make_unique<int>(i));
    Status st = co_await std::move(sending);
    EXPECT_TRUE(st);
    sent += i;
  }
  co_return sent;
}

// Ends only when Receive fails, so the channel must be closed or the caller's future never becomes
// ready.
asio::awaitable<std::vector<int>> ReceiveAll(Channel<std::unique_ptr<int>> ch) {
  std::vector<int> got;
  for (;;) {
    auto receiving = ch.Receive();
    auto v = co_await std::move(receiving);
    if (!v) {
      EXPECT_TRUE(Is(v.error(), ErrChannelClosed()));
      break;
    }
    got.push_back(**v);
  }
  co_return got;
}

TEST(Channel, HandsOverBetweenWorkersInOrder) {
  Runtime& rt = testing::SharedRuntime();
  for (size_t capacity : {0u, 1u, 8u}) {
    Channel<std::unique_ptr<int>> ch(capacity);
    auto rx = asio::co_spawn(rt.Executor(1), ReceiveAll(ch), asio::use_future);
    RunOn(rt.Executor(0), SendRange(ch, 0, 500));
    // The sends have all completed here, so closing cannot fail one of them; values still buffered
    // reach the receiver before it sees the error.
    ch.Close();
    std::vector<int> got = rx.get();
    ASSERT_EQ(got.size(), 500u) << capacity;
    for (int i = 0; i < 500; ++i) ASSERT_EQ(got[i], i) << capacity;
  }
}

TEST(Channel, ManyProducersAndConsumers) {
  Runtime& rt = testing::SharedRuntime();
  Channel<std::unique_ptr<int>> ch(4);
  std::vector<std::future<std::vector<int>>> consumers;
  for (size_t i = 0; i < 3; ++i) {
    consumers.push_back(asio::co_spawn(rt.Executor(i), ReceiveAll(ch), asio::use_future));
  }
  std::vector<std::future<int64_t>> producers;
  for (int p = 0; p < 4; ++p) {
    // Producer p sends the 300 numbers from p * 300, so the ranges do not overlap: 1200 values in
    // all, summing to 719400. Count and sum are compared rather than order, since three consumers
    // share the values.
    producers.push_back(asio::co_spawn(rt.Executor(p % 4), SendRange(ch, p * 300, (p + 1) * 300),
                                       asio::use_future));
  }
  int64_t sent = 0;
  for (auto& p : producers) sent += p.get();
  ch.Close();
  int64_t received = 0;
  size_t count = 0;
  for (auto& c : consumers) {
    for (int v : c.get()) {
      received += v;
      ++count;
    }
  }
  EXPECT_EQ(count, 1200u);
  EXPECT_EQ(received, sent);
}

TEST(Channel, CloseWakesWaitersOnBothSides) {
  Runtime& rt = testing::SharedRuntime();

  // Senders blocked on a full channel are woken with the closed error; what
  // was buffered is still delivered, then receives fail.
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  std::vector<std::future<Status>> senders;
  for (int i = 0; i < 3; ++i) {
    auto ex = rt.Executor(i % 2);
    senders.push_back(asio::co_spawn(ex, full.Send(10 + i), asio::use_future));
    // Flushing after each spawn lets one sender queue up before the next starts.
    Flush(ex);
  }
  // Receivers blocked on an empty channel, on both workers.
  Channel<int> empty(0);
  std::vector<std::future<Result<int>>> receivers;
  for (int i = 0; i < 3; ++i) {
    auto ex = rt.Executor(i % 2);
    receivers.push_back(asio::co_spawn(ex, empty.Receive(), asio::use_future));
    Flush(ex);
  }
  // A zero wait only polls: a timeout shows that the operation is still blocked.
  for (auto& s : senders) EXPECT_EQ(s.wait_for(0s), std::future_status::timeout);
  for (auto& r : receivers) EXPECT_EQ(r.wait_for(0s), std::future_status::timeout);

  full.Close();
  empty.Close();
  full.Close();  // idempotent
  for (auto& s : senders) {
    // The long wait turns a lost wake-up into a failure instead of a hang in get().
    ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
    Status st = s.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrChannelClosed()));
  }
  for (auto& r : receivers) {
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    Result<int> v = r.get();
    ASSERT_FALSE(v);
    EXPECT_TRUE(Is(v.error(), ErrChannelClosed()));
  }
  EXPECT_TRUE(full.IsClosed());
  // Gets the 1 buffered before the close. The blocked 10, 11 and 12 were never stored, so the next
  // receive finds the channel drained and fails.
  EXPECT_EQ(RunOn(rt.Next(), full.Receive()).value(), 1);
  EXPECT_FALSE(RunOn(rt.Next(), full.Receive()));
  EXPECT_FALSE(RunOn(rt.Next(), full.Send(5)));
  EXPECT_FALSE(full.TrySend(5));
}

TEST(Channel, AbandonedWaitsLoseNothing) {
  Runtime& rt = testing::SharedRuntime();
  // A blocked sender that is cancelled does not deliver its value.
  Channel<int> ch(0);
  auto [ctx, cancel] = WithCancel(Context());
  auto sender = asio::co_spawn(rt.Executor(0), ch.Send(1, ctx), asio::use_future);
  Flush(rt.Executor(0));
  cancel();
  Status st = sender.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
  // A cancelled sender still in the queue would be popped here and its 1 delivered.
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  // A receiver that gives up through its slot takes no value; the next
  // receiver gets it.
  bool gave_up = RunOn(rt.Executor(1), [](Channel<int> c) -> asio::awaitable<bool> {
    // The operator cancels the side that loses. No sender exists, so the sleep wins and the result
    // holds index 1.
    auto received_or_timeout = c.Receive() || Sleep(5ms);
    auto v = co_await std::move(received_or_timeout);

    co_return v.index() == 1;
  }(ch));
  EXPECT_TRUE(gave_up);
  auto rx = asio::co_spawn(rt.Executor(1), ch.Receive(), asio::use_future);
  Flush(rt.Executor(1));
  // Waiting receivers are served oldest first, so an abandoned one left in the queue would swallow
  // the 7 and rx would stay blocked.
  EXPECT_TRUE(RunOn(rt.Executor(0), ch.Send(7)));
  EXPECT_EQ(rx.get().value(), 7);

  // Deadline on a receive.
  auto [short_ctx, c2] = WithTimeout(Context(), 5ms);
  auto v = RunOn(rt.Next(), ch.Receive(short_ctx));
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrDeadlineExceeded()));
}

TEST(Channel, DestroyedWithBufferedValues) {
  auto counter = std::make_shared<int>(0);
  {
    Channel<std::shared_ptr<int>> ch(3);
    ch.TrySend(counter);
    ch.TrySend(counter);
    // One reference is the local pointer and two are in the ring; the by-value arguments were
    // moved from and hold none.
    EXPECT_EQ(counter.use_count(), 3);
  }
  // Back to 1 only if the core's destructor destroyed both queued values, not just the ring's
  // memory.
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
}  // namespace tarvok::lib::runtime
