/*
 * Tests the pool against real server sessions over loopback TCP, with one worker for the client
 * side and one for the server side. Each test prepares connections, opens streams through the pool
 * on the client worker and then checks idle counts, dial counts and session numbers. The number of
 * prepared connections limits how many dials can succeed. Server is declared before the pool in
 * each test, so it is destroyed after it.
 */
#include "transport/anytls/session/pool.h"

#include <gtest/gtest.h>

#include "transport/anytls/session/testing.h"

namespace tarvok::transport::anytls::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
template <typename T>
T Await(asio::any_io_executor ex, asio::awaitable<T> aw) {
  return net::testing::Await(ex, std::move(aw), std::chrono::seconds(10));
}
using net::testing::Worker;
using testing::DefaultSlot;
using testing::EchoStream;
using testing::live_tasks;
using testing::ServeSession;

using testing::WaitFor;
// Hands out loopback connections made beforehand, each served by a server
// session (making one needs a blocking wait the dialling worker cannot do).
struct Server {
  // The pool and its connections run on cw, the serving sessions on sw.
  Worker cw, sw;
  std::mutex mu;
  std::vector<std::shared_ptr<net::Conn>> ready;
  std::vector<std::shared_ptr<net::Conn>> handed;  // in dial order
  int dials = 0;
  void Prepare(int n) {
    for (int i = 0; i < n; ++i) {
      auto pair = net::testing::TcpPair(cw.ex(), sw.ex());
      auto server = Session::NewServer(pair.server, EchoStream, DefaultSlot());
      // Counted before the task is spawned, so a waiter cannot see zero while a task is about to
      // start.
      ++live_tasks;
      lib::runtime::Spawn(sw.ex(), ServeSession(server));
      // The lock is needed because the test thread fills the list while Next runs on the client
      // worker.
      std::lock_guard lock(mu);
      ready.push_back(pair.client);
    }
  }
  // Counts failed dials as well. Connections leave in the order they were prepared, so handed[0]
  // belongs to the first successful dial and, with one pool per server, to session 1.
  Result<std::shared_ptr<net::Conn>> Next() {
    std::lock_guard lock(mu);
    ++dials;
    if (ready.empty()) return Fail("no prepared connection");
    auto c = ready.front();
    ready.erase(ready.begin());
    handed.push_back(c);
    return c;
  }
  // Waits for the serving tasks while both workers still exist; the members are destroyed after
  // this body.
  ~Server() { WaitFor([] { return live_tasks.load() == 0; }); }
  int Dials() {
    std::lock_guard lock(mu);
    return dials;
  }
  DialOutFunc Dial() {
    // Captures a bare pointer, so the Server must outlive every pool that dials through it.
    return [this](Context) { return DialPrepared(this); };
  }
  // A function with a parameter, not a coroutine lambda: parameters are copied into the coroutine
  // frame, while captures stay in the lambda object, which may be gone when the coroutine resumes.
  static asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialPrepared(Server* srv) {
    co_return srv->Next();
  }
};

// Opens the streams one after another and keeps them all open, so none of their sessions turns
// idle in between and n streams on a fresh pool need n dials. Failed opens are left out of the
// result, which is why callers check its size.
asio::awaitable<std::vector<std::shared_ptr<Stream>>> Open(std::shared_ptr<Client> pool, int n) {
  std::vector<std::shared_ptr<Stream>> out;
  for (int i = 0; i < n; ++i) {
    auto creating = pool->CreateStream(Context::Background());
    auto s = co_await std::move(creating);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    if (s) out.push_back(*s);
  }
  co_return out;
}

// The write's result is dropped on purpose: on a closed stream the failure shows as missing text
// in what is read back.
asio::awaitable<std::string> Echo(std::shared_ptr<Stream> s, std::string text) {
  auto write = s->Write(net::testing::Bytes(text));
  (void)co_await std::move(write);
  auto read = net::testing::ReadN(s, text.size());
  auto got = co_await std::move(read);
  co_return got;
}

// Returns an empty error when the stream opens, so a caller comparing it with a given error fails
// in that case.
asio::awaitable<Error> CreateError(std::shared_ptr<Client> pool) {
  auto creating = pool->CreateStream(Context::Background());
  auto s = co_await std::move(creating);
  co_return s ? Error{} : s.error();
}

// Three streams held open at once make sessions 1 to 3. Once all are idle, the next stream must
// land on session 3 without a fourth dial.
TEST(AnyTLSPool, NewestIdleSessionIsReused) {
  Server srv;
  srv.Prepare(3);
  auto pool = Client::New(srv.cw.ex(), srv.Dial(), DefaultSlot(), {});
  auto streams = Await(srv.cw.ex(), Open(pool, 3));
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(srv.Dials(), 3);
  for (auto& s : streams) s->Close();
  WaitFor([&] { return pool->IdleCount() == 3; });
  ASSERT_EQ(pool->IdleCount(), 3u);
  auto again = Await(srv.cw.ex(), Open(pool, 1));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->session()->seq, 3u);
  EXPECT_EQ(again[0]->id(), 2u);  // the session's second stream
  EXPECT_EQ(srv.Dials(), 3);
  EXPECT_EQ(Await(srv.cw.ex(), Echo(again[0], "reused")), "reused");
  pool->Close();
}

TEST(AnyTLSPool, CleanupKeepsTheMinimumNewest) {
  Server srv;
  auto pool = Client::New(srv.cw.ex(), srv.Dial(), DefaultSlot(),
                          {.check_interval = 3s, .idle_timeout = 60s, .min_idle = 1});
  // The connections can be prepared after the pool is made, since New itself does not dial.
  srv.Prepare(2);
  EXPECT_EQ(pool->check_interval(), 30s);
  EXPECT_EQ(pool->idle_timeout(), 60s);
  auto streams = Await(srv.cw.ex(), Open(pool, 2));
  ASSERT_EQ(streams.size(), 2u);
  // Held here: a closed session is gone once nothing holds it.
  auto older = streams[0]->session();
  auto newer = streams[1]->session();
  for (auto& s : streams) s->Close();
  WaitFor([&] { return pool->IdleCount() == 2; });
  // Expiry is 60 s before the given time, so about 30 s before now. Both sessions became idle
  // after that and stay.
  pool->IdleCleanup(net::DeadlineClock::now() + 30s);
  EXPECT_EQ(pool->IdleCount(), 2u);
  // Expiry is now about 60 s ahead, so both sessions are past it. The newer one fills the minimum
  // of one and the older one is closed.
  pool->IdleCleanup(net::DeadlineClock::now() + 2min);
  EXPECT_EQ(pool->IdleCount(), 1u);
  EXPECT_TRUE(older->IsClosed());
  EXPECT_FALSE(newer->IsClosed());
  // The kept session's idle time restarted.
  pool->IdleCleanup(net::DeadlineClock::now() + 2min + 30s);
  EXPECT_EQ(pool->IdleCount(), 1u);
  pool->Close();

  // Checks the two intervals on their own: 10 s is above the 5 s limit and stays, 0 s becomes 30
  // s. This pool opens no stream, so it needs no connection.
  auto other = Client::New(srv.cw.ex(), srv.Dial(), DefaultSlot(),
                           {.check_interval = 10s, .idle_timeout = 0s});
  EXPECT_EQ(other->check_interval(), 10s);
  EXPECT_EQ(other->idle_timeout(), 30s);
  other->Close();
}

TEST(AnyTLSPool, ClosedPoolClosesSessionsUnderOpenStreams) {
  Server srv;
  srv.Prepare(1);
  auto pool = Client::New(srv.cw.ex(), srv.Dial(), DefaultSlot(), {});
  auto streams = Await(srv.cw.ex(), Open(pool, 1));
  ASSERT_EQ(streams.size(), 1u);
  auto sess = streams[0]->session();
  pool->Close();
  EXPECT_TRUE(sess->IsClosed());
  // The stream was already closed along with its session. This second close must not bring the
  // session back into the idle list.
  streams[0]->Close();
  EXPECT_EQ(pool->IdleCount(), 0u);
  EXPECT_EQ(pool->SessionCount(), 0u);
  // The closed pool refuses before it looks for an idle session or dials.
  auto after = Await(srv.cw.ex(), CreateError(pool));
  EXPECT_TRUE(Is(after, lib::runtime::ErrClosedPipe()));
}

// Closes the idle session's connection under it and asks for a stream in
// the same turn of the worker, before the receive loop can see the close:
// the pool still takes that session, and its open fails.
asio::awaitable<Result<std::shared_ptr<Stream>>> CreateOnDeadIdle(std::shared_ptr<Client> pool,
                                                                  std::shared_ptr<net::Conn> conn) {
  (void)conn->Close();
  auto creating = pool->CreateStream(Context::Background());
  co_return co_await std::move(creating);
}

// The first half kills the idle session with one prepared connection left, so the retry gets
// session 2 from a second dial. The second half kills that session with none left, so the retry's
// dial fails.
TEST(AnyTLSPool, IdleSessionClosedMeanwhileIsReplacedOnce) {
  Server srv;
  srv.Prepare(2);
  auto pool = Client::New(srv.cw.ex(), srv.Dial(), DefaultSlot(), {});
  auto first = Await(srv.cw.ex(), Open(pool, 1));
  ASSERT_EQ(first.size(), 1u);
  first[0]->Close();
  WaitFor([&] { return pool->IdleCount() == 1; });
  std::shared_ptr<net::Conn> dead;
  {
    // The client worker also changes this list, so it is read under the server's lock.
    std::lock_guard lock(srv.mu);
    dead = srv.handed.at(0);
  }
  auto got = Await(srv.cw.ex(), CreateOnDeadIdle(pool, dead));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(srv.Dials(), 2);
  EXPECT_EQ((*got)->session()->seq, 2u);
  EXPECT_EQ(Await(srv.cw.ex(), Echo(*got, "fresh")), "fresh");

  // With nothing left to dial the one retry fails, and says why.
  (*got)->Close();
  WaitFor([&] { return pool->IdleCount() == 1; });
  {
    std::lock_guard lock(srv.mu);
    dead = srv.handed.at(1);
  }
  auto failed = Await(srv.cw.ex(), CreateOnDeadIdle(pool, dead));
  ASSERT_FALSE(failed.has_value());
  // The text is that of the failed dial, not of the failed open on the dead session: CreateStream
  // passes on a creation error as it is.
  EXPECT_EQ(failed.error().Message(), "failed to create session: no prepared connection");
  pool->Close();
}

TEST(AnyTLSPool, DroppedPoolClosesItsSessions) {
  // An earlier test's task whose worker went before it ended stays counted.
  const int before = live_tasks.load();
  Server srv;
  srv.Prepare(2);
  auto pool = Client::New(srv.cw.ex(), srv.Dial(), DefaultSlot(), {});
  auto streams = Await(srv.cw.ex(), Open(pool, 2));
  ASSERT_EQ(streams.size(), 2u);
  streams[0]->Close();  // one idle, one in use
  WaitFor([&] { return pool->IdleCount() == 1; });
  // Weak pointers, so that the test itself does not keep the sessions alive. The streams still
  // held in the vector do not either, since a stream refers to its session weakly.
  std::weak_ptr<Session> idle = streams[0]->session();
  std::weak_ptr<Session> busy = streams[1]->session();
  // No Close call: dropping the last owner must end the idle session and the busy one alike.
  pool.reset();
  WaitFor([&] { return idle.expired() && busy.expired() && live_tasks.load() == before; });
  EXPECT_TRUE(idle.expired());
  EXPECT_TRUE(busy.expired());
  EXPECT_EQ(live_tasks.load(), before);  // both server sessions saw their ends
  // The stream object outlives its session. The write fails, the read finds the stream closed, and
  // the result is empty.
  auto after = Await(srv.cw.ex(), Echo(streams[1], "x"));
  EXPECT_EQ(after, "");
}

}  // namespace
}  // namespace tarvok::transport::anytls::session
