/*
 * Exercises cancellation trees, values, deadlines, sleeps and RunUnder, partly by direct calls and
 * partly through coroutines on a shared runtime. Where a coroutine has to be caught while it
 * waits, the test spawns it with use_future, pauses a few milliseconds, checks with a zero-length
 * wait that it is still pending, then cancels from outside and collects the result. The ten-second
 * limits turn a lost wakeup into a failure; they do not measure speed. Direct checks follow a
 * cancel without waiting, because the cancelling call runs the links to derived contexts before it
 * returns.
 */
#include "lib/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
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
using Clock = std::chrono::steady_clock;

TEST(Context, BackgroundNeverCancels) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.CanCancel());
  EXPECT_FALSE(bg.Deadline());
  // Background has no cancel node, so Token() returns a default stop_token without a stop state,
  // and OnCancel below drops the callback and returns an empty registration.
  EXPECT_FALSE(bg.Token().stop_possible());
  bool fired = false;
  auto reg = bg.OnCancel([&] { fired = true; });
  EXPECT_FALSE(fired);
}

TEST(Context, CancellationFlowsDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  static const ContextKey<int> kKey("k");
  // A value node has no stop source of its own. It points at grandchild's cancel node, so
  // valued.Err() reads the cause stored there.
  Context valued = WithValue(grandchild, kKey, 5);

  // request_stop runs grandchild's link callback on this thread, which copies the cause down
  // before cancel_child returns.
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(valued.Err(), ErrCanceled()));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  // A cause given to the parent reaches the children still alive; the child
  // cancelled earlier keeps its first cause.
  Error cause = Error::New("shutting down");
  cancel_parent(cause);
  // Finds the claimed flag already set and returns without touching the cause.
  cancel_parent(Error::New("second"));
  EXPECT_TRUE(Is(parent.Err(), cause));
  EXPECT_TRUE(Is(sibling.Err(), cause));
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));

  // Children made from a cancelled parent are born cancelled.
  auto [late, cancel_late] = WithCancel(parent);
  // Linking to a stopped token runs the callback inside the stop_callback constructor, so the
  // cause is set before WithCancel returns.
  EXPECT_TRUE(Is(late.Err(), cause));
  // The parent has no deadline, so a timer object is created here, but the link cancels the node
  // at once and the arming step finds it claimed and leaves the timer unarmed.
  auto [late_deadline, cancel_ld] = WithTimeout(parent, 1h);
  EXPECT_TRUE(Is(late_deadline.Err(), cause));
}

TEST(Context, OnCancelRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context());
  int fired = 0, removed = 0;
  auto reg = ctx.OnCancel([&] { ++fired; });
  auto reg2 = ctx.OnCancel([&] { ++removed; });
  reg2.Reset();
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  auto reg3 = ctx.OnCancel([&] { ++late; });  // already cancelled: runs here
  EXPECT_EQ(late, 1);
}

TEST(Context, ValuesAreTypedAndShadowed) {
  static const ContextKey<std::string> kName("name");
  static const ContextKey<int> kPort("port");
  // Same type as kPort but a different address. Lookup compares addresses, so this key finds
  // nothing even though an int is stored in the chain.
  static const ContextKey<int> kOther("other");
  Context a = WithValue(Context(), kName, std::string("first"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, kPort, 8080);
  Context d = WithValue(c, kName, "second");
  ASSERT_NE(d.Value(kName), nullptr);
  EXPECT_EQ(*d.Value(kName), "second");
  // The lookup walks from c through b to a. The newer value in d sits below c and hides the first
  // one for d and its descendants alone.
  EXPECT_EQ(*c.Value(kName), "first");
  EXPECT_EQ(*d.Value(kPort), 8080);
  EXPECT_EQ(d.Value(kOther), nullptr);
  EXPECT_EQ(a.Value(kPort), nullptr);
  EXPECT_FALSE(a.CanCancel());
  EXPECT_TRUE(d.CanCancel());
  cancel();
  EXPECT_TRUE(Is(d.Err(), ErrCanceled()));
}

TEST(Context, DeadlineFiresAndIsInherited) {
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  // WithDeadline sees that ctx expires sooner and falls back to WithCancel, so later has no timer
  // and gets its cause through the link to ctx.
  auto [later, cancel_later] = WithTimeout(ctx, 1h);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(later.Deadline(), ctx.Deadline());  // the earlier one wins

  Runtime& rt = testing::SharedRuntime();
  RunOn(rt.Next(), later.Done());
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 45ms);
  EXPECT_LT(waited, 10s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(later.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(ctx.Err().Timeout());
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");

  // A deadline that has passed cancels the node inside WithDeadline, without a timer, so Err() is
  // set on return.
  auto [past, cancel_past] = WithDeadline(Context(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded()));

  // Cancelling first keeps the cancel cause; the timer no longer matters.
  auto [early, cancel_early] = WithTimeout(Context(), 30ms);
  cancel_early();
  // Sleeps beyond the 30 ms deadline, so that a timer able to replace the cause would have done so
  // before the check.
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(Is(early.Err(), ErrCanceled()));
}

TEST(Context, DoneWakesWaitersOnEveryWorker) {
  Runtime& rt = testing::SharedRuntime();
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<std::future<void>> waits;
  for (size_t i = 0; i < rt.Size(); ++i) {
    waits.push_back(asio::co_spawn(rt.Executor(i), ctx.Done(), asio::use_future));
  }
  // Gives the coroutines time to suspend; without the pause the check below could pass simply
  // because they had not started.
  std::this_thread::sleep_for(20ms);
  for (auto& w : waits) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  cancel();
  for (auto& w : waits) EXPECT_EQ(w.wait_for(10s), std::future_status::ready);

  // Done() is abandoned through the slot when the other branch wins.
  auto [idle, cancel_idle] = WithCancel(Context());
  // The context is a parameter rather than a capture: parameters are copied into the coroutine
  // frame, while captures stay in the lambda object.
  auto r = RunOn(rt.Next(), [](Context c) -> asio::awaitable<size_t> {
    auto done_or_timeout = c.Done() || Sleep(1ms);
    auto v = co_await std::move(done_or_timeout);
    co_return v.index();
  }(idle));
  // Index 1 is the Sleep branch. The operator waits for both branches to finish, so this would
  // hang if Done() ignored its slot.
  EXPECT_EQ(r, 1u);
}

TEST(Sleep, WaitsAndFailsWithTheContextCause) {
  Runtime& rt = testing::SharedRuntime();
  auto start = Clock::now();
  Status st = RunOn(rt.Next(), Sleep(20ms));
  EXPECT_TRUE(st);
  EXPECT_GE(Clock::now() - start, 20ms);

  auto [ctx, cancel] = WithCancel(Context());
  auto f = asio::co_spawn(rt.Executor(0), Sleep(ctx, 1h), asio::use_future);
  std::this_thread::sleep_for(10ms);
  Error cause = Error::New("stop");
  cancel(cause);  // from the test thread, not the sleeper's worker
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  Status cancelled = f.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), cause));

  // The context is already cancelled, so Sleep fails before it creates a timer.
  Status already = RunOn(rt.Next(), Sleep(ctx, 1h));
  ASSERT_FALSE(already);
  EXPECT_TRUE(Is(already.error(), cause));

  // Abandoned through the Asio slot by the `||` operator.
  auto r = RunOn(rt.Next(), []() -> asio::awaitable<std::pair<size_t, bool>> {
    auto first_sleep = Sleep(1h) || Sleep(1ms);
    auto v = co_await std::move(first_sleep);
    // The index is tested first because std::get<1> throws if the other branch won. The flag then
    // shows that the short sleep ended normally.
    co_return std::pair{v.index(), v.index() == 1 && bool(std::get<1>(v))};
  }());
  EXPECT_EQ(r.first, 1u);
  EXPECT_TRUE(r.second);
}

// A connected loopback pair whose server side never writes.
struct LoopbackPair {
  // Connects over a temporary listener on a port picked by the system. The connect can finish
  // before accept is called because the listening socket queues it. The accepted socket belongs to
  // the local io_context, so its handle is released and assigned to server, which puts it on
  // peer_ex and keeps it open when the constructor's locals are destroyed.
  explicit LoopbackPair(const asio::any_io_executor& reader_ex, const asio::any_io_executor& peer_ex)
      : client(reader_ex), server(peer_ex) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket accepted(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
    server.assign(asio::ip::tcp::v4(), accepted.release());
  }
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server;
};

// Reads through a child of ctx, so a cancellation has to travel down the tree and then into the
// socket operation. The buffer lives in the coroutine frame, which outlasts the read because the
// read is awaited here.
asio::awaitable<std::pair<boost::system::error_code, Error>> ReadUnder(
    Context ctx, asio::ip::tcp::socket* sock, std::shared_ptr<std::promise<void>> started) {
  auto [child, cancel_child] = WithCancel(ctx);
  char buf[16];
  // Signals that the coroutine is running, not that the read is pending, which is why the test
  // pauses after waiting for it.
  started->set_value();
  auto read = sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  auto guarded_read = RunUnder(child, std::move(read));
  auto [ec, n] = co_await std::move(guarded_read);
  (void)n;
  co_return std::pair{ec, child.Err()};
}

TEST(RunUnder, ParentCancelAbortsASocketReadOnAnotherWorker) {
  Runtime& rt = testing::SharedRuntime();
  // Both sockets belong to worker 1 while the cancel comes from worker 0, so the abort has to be
  // posted across to worker 1.
  LoopbackPair pair(rt.Executor(1), rt.Executor(1));
  auto [parent, cancel] = WithCancel(Context());
  auto started = std::make_shared<std::promise<void>>();
  auto f = asio::co_spawn(rt.Executor(1), ReadUnder(parent, &pair.client, started),
                          asio::use_future);
  started->get_future().wait();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);  // the read is pending

  // Cancelled from a task on the other worker.
  RunOn(rt.Executor(0), [](CancelFunc c) -> asio::awaitable<void> {
    c();
    co_return;
  }(cancel));
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [ec, err] = f.get();
  // as_tuple delivers the abort as an error code, so it arrives as a value instead of an
  // exception.
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_TRUE(Is(err, ErrCanceled()));

  // A context cancelled before the read starts aborts it as well.
  auto again = std::make_shared<std::promise<void>>();
  auto [ec2, err2] = RunOn(rt.Executor(1), ReadUnder(parent, &pair.client, again));
  EXPECT_EQ(ec2, asio::error::operation_aborted);

  // Data that arrives first completes the read normally.
  auto [live, cancel_live] = WithCancel(Context());
  // The two bytes are in the socket before the read starts, and live is not cancelled, so the read
  // succeeds.
  asio::write(pair.server, asio::buffer("hi", 2));
  auto ready = std::make_shared<std::promise<void>>();
  auto [ec3, err3] = RunOn(rt.Executor(1), ReadUnder(live, &pair.client, ready));
  EXPECT_FALSE(ec3);
  EXPECT_FALSE(err3);
  // Closes the sockets on the worker they belong to before the pair is destroyed on the test
  // thread.
  RunOn(rt.Executor(1), [](asio::ip::tcp::socket* a, asio::ip::tcp::socket* b) -> asio::awaitable<void> {
    a->close();
    b->close();
    co_return;
  }(&pair.client, &pair.server));
}

TEST(RunUnder, KeepsTheOuterSlotAndResults) {
  Runtime& rt = testing::SharedRuntime();
  auto [ctx, cancel] = WithCancel(Context());
  // Plain results pass through.
  Status st = RunOn(rt.Next(), RunUnder(ctx, Sleep(1ms)));
  EXPECT_TRUE(st);
  // The awaiting coroutine's own cancellation still reaches the operation.
  auto r = RunOn(rt.Next(), [](Context c) -> asio::awaitable<bool> {
    // This Sleep gets no context, so only the slot can end it: the operator's cancellation passes
    // from the outer slot through the bridge to its timer.
    auto guarded_or_timeout = RunUnder(c, Sleep(1h)) || Sleep(1ms);
    auto v = co_await std::move(guarded_or_timeout);

    co_return v.index() == 1;
  }(ctx));
  EXPECT_TRUE(r);
}

TEST(Context, ConcurrentCancelAndDerive) {
  // Many threads derive, cancel and drop contexts around one parent that is
  // cancelled in the middle; run under TSan this checks the tree's locking.
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Context());
    std::atomic<int> cancelled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is copied because the loop variable changes while the thread runs; cancelled is shared
      // by reference and outlives the threads, which are joined in the same round.
      threads.emplace_back([&, t, root = root] {
        for (int i = 0; i < 50; ++i) {
          auto [c, cancel] = WithCancel(root);
          // Timeouts cycle through 0, 50 and 100 microseconds, mixing deadlines that have already
          // passed with timers that race the cancels and the destruction of the nodes.
          auto [d, cancel_d] = WithTimeout(c, std::chrono::microseconds(50 * (i % 3)));
          // Declared last and so destroyed first: a callback running on another thread finishes
          // before d and c are dropped.
          auto reg = d.OnCancel([&] { cancelled.fetch_add(1); });
          // Cancels about half of the contexts explicitly, with neighbouring threads on opposite
          // turns; the others end by deadline, by the root or by being dropped.
          if ((i + t) % 2) cancel();
          (void)d.Err();
        }
      });
    }
    cancel_root();
    for (auto& th : threads) th.join();
    EXPECT_TRUE(Is(root.Err(), ErrCanceled()));
  }
}

}  // namespace
}  // namespace tarvok::lib::runtime
