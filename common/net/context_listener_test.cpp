/*
 * Exercises the handshake listener and the context watch over connected TCP pairs. Fixture queues
 * the server end of each pair in a fake inner listener and keeps the client end, so a test steers
 * a handshake by writing from its client and sees a closed server end as end of stream there.
 * Coroutines run on a worker's executor while the test thread blocks in Await, waits on a future
 * or polls an atomic. Handshakes that must finish late wait on an Event that the test sets.
 */
#include "common/net/context_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "common/net/testing.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/sync.h"

namespace tarvok::common::net {
namespace {

namespace asio = boost::asio;
using lib::runtime::Channel;
using lib::runtime::Context;
using lib::runtime::ErrCanceled;
using lib::runtime::ErrClosed;
using lib::runtime::ErrDeadlineExceeded;
using lib::runtime::ErrEOF;
using lib::runtime::Event;
using testing::Await;
using testing::TcpPair;
using testing::Worker;
using namespace std::chrono_literals;

// Hands out the connections fed to it; Close (or Fail) ends Accept.
class FakeListener : public Listener {
 public:
  // Tests feed connections before the first Accept starts the loop, and Feed uses TrySend, so the
  // queue needs room for connections that nobody receives yet.
  Channel<std::shared_ptr<Conn>> feed{16};
  // Counted on entry, before the wait for a connection: a value of 2 means the loop has been
  // handed the first connection and has come back for another. Atomic because the test thread
  // reads it while the loop runs.
  std::atomic<int> accepts{0};
  // Not atomic, so a test that changes it does so before the first Accept.
  Error fail_with = ErrClosed();

  asio::awaitable<Result<std::shared_ptr<Conn>>> Accept() override {
    ++accepts;
    auto receiving = feed.Receive();
    auto c = co_await std::move(receiving);
    // Once the feed is closed and has nothing to give, this and later calls fail with the same
    // error, whether Close or the test itself closed the feed.
    if (!c) co_return Fail(fail_with);
    co_return std::move(*c);
  }
  asio::awaitable<Result<std::shared_ptr<Conn>>> Accept(asio::any_io_executor) override {
    return Accept();
  }
  Address Addr() const override { return Address::IP("tcp", "127.0.0.1", 1); }
  Status Close() override {
    feed.Close();
    return {};
  }
};

// The client ends of the pairs fed to the listener, to watch what happens to
// the server ends.
struct Fixture {
  // Declared first and so destroyed last: the fixture lets go of its clients and its listener
  // while their executor still exists.
  Worker w;
  std::shared_ptr<FakeListener> inner = std::make_shared<FakeListener>();
  std::vector<std::shared_ptr<Conn>> clients;

  std::shared_ptr<Conn> Feed() {
    auto pair = TcpPair(w.ex(), w.ex());
    clients.push_back(pair.client);
    EXPECT_TRUE(inner->feed.TrySend(pair.server));
    return pair.client;
  }
  // True when the peer of the client end c was closed (reads end).
  bool PeerClosed(std::shared_ptr<Conn> c) {
    // ReadAll hands back the error that ended the reading. Only a clean end of stream counts as a
    // close by the peer; another error gives false.
    auto r = Await(w.ex(), testing::ReadAll(c), 20s);
    return Is(r.err, ErrEOF());
  }
};

HandshakeFunc PassThrough() {
  return [](Context, std::shared_ptr<Conn> raw) -> asio::awaitable<Result<std::shared_ptr<Conn>>> {
    co_return raw;
  };
}

// Holds the listener by value, so a spawned Accept that is still pending keeps it alive in the
// coroutine frame.
asio::awaitable<Result<std::shared_ptr<Conn>>> AcceptOne(std::shared_ptr<Listener> ln) {
  auto accepting = ln->Accept();
  co_return co_await std::move(accepting);
}

TEST(HandleContextListener, ClosedBeforeAcceptNeverStartsTheLoop) {
  Fixture f;
  auto ln = NewHandleContextListener({}, f.inner, PassThrough());
  ASSERT_TRUE(ln->Close());
  auto r = Await(f.w.ex(), AcceptOne(ln));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "use of closed network connection");
  EXPECT_EQ(f.inner->accepts, 0);
}

TEST(HandleContextListener, SlowHandshakeDoesNotHoldUpOthers) {
  Fixture f;
  Event release;
  HandshakeFunc handle = [release](Context, std::shared_ptr<Conn> raw)
      -> asio::awaitable<Result<std::shared_ptr<Conn>>> {
    // The first connection to arrive writes "slow" and waits.
    std::byte b[4];
    // Both texts are four bytes long, so the buffer holds either one whole.
    auto reading = raw->Read(b);
    auto n = co_await std::move(reading);
    if (!n) co_return Fail(n.error());
    if (testing::Text(std::span(b, *n)) == "slow") {
      auto waiting = release.Wait();
      (void)co_await std::move(waiting);
    }
    co_return raw;
  };
  // The handler captured a copy of the Event, yet the Set below must wake it: copies share one
  // state.
  auto ln = NewHandleContextListener({}, f.inner, handle);
  auto slow = f.Feed();
  auto fast = f.Feed();
  Await(f.w.ex(), [](std::shared_ptr<Conn> s, std::shared_ptr<Conn> q) -> asio::awaitable<void> {
    // Bytes views its string: the texts outlive the writes.
    const std::string slow_text = "slow", fast_text = "fast";
    auto slow_write = s->Write(testing::Bytes(slow_text));
    (void)co_await std::move(slow_write);
    auto fast_write = q->Write(testing::Bytes(fast_text));
    (void)co_await std::move(fast_write);
  }(slow, fast));
  auto first = Await(f.w.ex(), AcceptOne(ln));
  ASSERT_TRUE(first);
  // The slow client was fed first and wrote first, so getting the fast one here shows that arrival
  // order does not decide. An accepted connection's remote address is its client's local address,
  // which tells the two apart.
  EXPECT_EQ((*first)->RemoteAddr(), fast->LocalAddr());
  release.Set();
  auto second = Await(f.w.ex(), AcceptOne(ln));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->RemoteAddr(), slow->LocalAddr());
  (void)ln->Close();
}

TEST(HandleContextListener, CloseClosesFinishedConnectionsNobodyTook) {
  Fixture f;
  std::atomic<int> finished{0};
  HandshakeFunc handle = [&finished](Context, std::shared_ptr<Conn> raw)
      -> asio::awaitable<Result<std::shared_ptr<Conn>>> {
    // Counted before the connection is returned, so at a count of 2 the second one may still be on
    // its way to the listener. Close must deal with it whether it is already queued or arrives
    // afterwards.
    ++finished;
    co_return raw;
  };
  auto ln = NewHandleContextListener({}, f.inner, handle);
  f.Feed();
  auto waiting = f.Feed();
  auto taken = Await(f.w.ex(), AcceptOne(ln));
  ASSERT_TRUE(taken);
  for (int i = 0; i < 2000 && finished < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(finished, 2);
  ASSERT_TRUE(ln->Close());
  EXPECT_TRUE(f.PeerClosed(waiting));
  auto after = Await(f.w.ex(), AcceptOne(ln));
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrClosed()));
  (void)(*taken)->Close();
}

// A handshake that ignores the context and finishes after Close: its
// connection must not be left open with no owner.
TEST(HandleContextListener, HandshakeFinishingAfterCloseClosesItsConnection) {
  Fixture f;
  Event release;
  std::atomic<bool> returned{false};
  HandshakeFunc handle = [release, &returned](Context, std::shared_ptr<Conn> raw)
      -> asio::awaitable<Result<std::shared_ptr<Conn>>> {
    auto waiting = release.Wait();
    (void)co_await std::move(waiting);
    returned = true;
    co_return raw;
  };
  auto ln = NewHandleContextListener({}, f.inner, handle);
  auto client = f.Feed();
  // Start the loop; this Accept stays pending until Close fails it.
  auto pending = asio::co_spawn(f.w.ex(), AcceptOne(ln), asio::use_future);
  // The second inner Accept shows that the loop has taken the fed connection. Without this wait,
  // Close could come first and the late handshake would never be exercised.
  for (int i = 0; i < 2000 && f.inner->accepts < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ln->Close());
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  // Set only after Close has returned and the pending Accept has failed, so the handshake cannot
  // finish before the close.
  release.Set();
  EXPECT_TRUE(f.PeerClosed(client));
  // Set just before the handshake returns its connection, so true here shows that it ran to its
  // end and was not dropped at the wait.
  EXPECT_TRUE(returned);
}

TEST(HandleContextListener, FailedOrThrowingHandshakesCloseTheRawConnection) {
  Fixture f;
  std::atomic<int> panics{0};
  HandshakeFunc handle = [](Context, std::shared_ptr<Conn> raw)
      -> asio::awaitable<Result<std::shared_ptr<Conn>>> {
    std::byte b[1];
    auto reading = raw->Read(b);
    auto n = co_await std::move(reading);
    if (!n) co_return Fail(n.error());
    // The client's first byte picks the way to fail: "t" throws, while "f" falls through to the
    // ordinary error below.
    if (b[0] == std::byte{'t'}) throw std::runtime_error("handshake blew up");
    co_return Fail("bad hello");
  };
  PanicLogger logger = [&panics](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::runtime_error& err) {
      if (std::string_view(err.what()) == "handshake blew up") ++panics;
    }
  };
  auto ln = NewHandleContextListener({}, f.inner, handle, logger);
  auto failing = f.Feed();
  auto throwing = f.Feed();
  // Neither handshake yields a connection, so this Accept starts the loop and then stays pending
  // until Close. Awaiting it here would block the test.
  auto pending = asio::co_spawn(f.w.ex(), AcceptOne(ln), asio::use_future);
  Await(f.w.ex(), [](std::shared_ptr<Conn> a, std::shared_ptr<Conn> b) -> asio::awaitable<void> {
    const std::string fail_text = "f", throw_text = "t";
    auto failing_write = a->Write(testing::Bytes(fail_text));
    (void)co_await std::move(failing_write);
    auto throwing_write = b->Write(testing::Bytes(throw_text));
    (void)co_await std::move(throwing_write);

  }(failing, throwing));
  EXPECT_TRUE(f.PeerClosed(failing));
  EXPECT_TRUE(f.PeerClosed(throwing));
  // One, not two: an ordinary handshake error does not reach the logger. Reading the count at this
  // point relies on the logger running before the throwing connection is closed.
  EXPECT_EQ(panics, 1);
  (void)ln->Close();
  EXPECT_EQ(pending.wait_for(20s), std::future_status::ready);
}

TEST(HandleContextListener, InnerListenerErrorIsWhatAcceptReports) {
  Fixture f;
  f.inner->fail_with = Error::New("accept failed: too many open files");
  auto ln = NewHandleContextListener({}, f.inner, PassThrough());
  // The feed is closed while empty, so the loop's first inner Accept already fails with the error
  // set above.
  f.inner->feed.Close();
  auto r = Await(f.w.ex(), AcceptOne(ln));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "accept failed: too many open files");
  // A second call must report the same error, not wait on a loop that has ended.
  auto again = Await(f.w.ex(), AcceptOne(ln));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "accept failed: too many open files");
  (void)ln->Close();
}

TEST(SetupContextForConn, StopBeforeTheContextEndsLeavesConnAndSlotAlone) {
  Worker w;
  auto pair = TcpPair(w.ex(), w.ex());
  auto [ctx, cancel] = lib::runtime::WithCancel(Context());
  auto stop = SetupContextForConn(ctx, pair.client);
  Error slot = Error::New("handshake result");
  stop(&slot);
  // Were the watch still armed, this would close the client end and the write below would fail.
  cancel();
  EXPECT_EQ(slot.Message(), "handshake result");
  auto sent = Await(w.ex(), pair.client->Write(testing::Bytes("still open")));
  EXPECT_TRUE(sent);
  // The text is exactly ten bytes, the number read.
  EXPECT_EQ(Await(w.ex(), testing::ReadN(pair.server, 10)), "still open");
}

TEST(SetupContextForConn, EndingContextClosesConnAndStopReportsTheCause) {
  Worker w;
  struct Case {
    const char* name;
    bool deadline;
    Error want;
  };
  for (const Case& c : {Case{"cancelled", false, ErrCanceled()},
                        Case{"deadline", true, ErrDeadlineExceeded()}}) {
    SCOPED_TRACE(c.name);
    auto pair = TcpPair(w.ex(), w.ex());
    auto [ctx, cancel] = c.deadline ? lib::runtime::WithTimeout(Context(), 30ms)
                                    : lib::runtime::WithCancel(Context());
    // The watch is in place before the read starts. If the 30ms run out before the read begins, it
    // still ends with the closed error.
    auto stop = SetupContextForConn(ctx, pair.client);
    // The blocked handshake read is cut short by the close.
    auto read = asio::co_spawn(w.ex(), testing::ReadAll(pair.client), asio::use_future);
    if (!c.deadline) cancel();
    ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
    Error slot = read.get().err;
    // The close happens on the reader's own end, so the read reports ErrClosed and not end of
    // stream. That is the error stop must replace with the context's.
    EXPECT_TRUE(Is(slot, ErrClosed())) << slot.Message();
    stop(&slot);
    EXPECT_TRUE(Is(slot, c.want)) << slot.Message();
    stop(nullptr);  // again, harmless
    // The first cancel in the deadline case, a repeated one in the cancelled case.
    cancel();
  }
}

}  // namespace
}  // namespace tarvok::common::net
