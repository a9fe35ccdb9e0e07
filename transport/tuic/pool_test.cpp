/*
 * Drives the pool against a running server fixture over loopback sockets and checks which client
 * and which transport serve each request. The tests observe the pool through its client and
 * transport counts and through a counter of opened sockets. Each one gives the pool up first and
 * then sleeps past the release delay, while worker and server still exist.
 */
#include "transport/tuic/pool.h"

#include <gtest/gtest.h>

#include "transport/tuic/testing.h"

namespace tarvok::transport::tuic {
namespace {

using namespace testing;  // NOLINT

asio::awaitable<Result<DialResult>> Open(asio::any_io_executor ex, net::Address to, bool sys,
                                         std::shared_ptr<std::atomic<int>> n) {
  // Counted before the socket is opened, so a failed attempt counts as well.
  ++*n;
  auto pc = net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
  if (!pc) co_return Fail(pc.error());
  co_return DialResult{*pc, to, sys};
}

struct Dialer {
  Worker& worker;
  net::Address server;
  bool system_socket;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  // Copies everything into the function, so the result doesn't refer to this Dialer; the counter
  // is shared and sums the calls of all copies.
  DialFunc Func() {
    auto ex = worker.ex();
    auto to = server;
    auto sys = system_socket;
    auto n = calls;
    return [ex, to, sys, n] { return Open(ex, to, sys, n); };
  }
};

Address Dst() { return NewAddress("echo.test", {}, 7).value(); }

TEST(TuicPool, LeastLoadedNewestOnTiesAndOneRetry) {
  ServerFixture server;
  Worker worker;
  auto o = *Option(kVersion5, UdpRelayMode::kNative);
  o.max_open_streams = 3;  // two streams per client
  o.release_delay = std::chrono::milliseconds(100);
  auto pool = NewPoolClient(o);
  Dialer d{worker, server.addr, true};
  // Holding the connections keeps their streams counted, which is what fills the clients up.
  std::vector<std::shared_ptr<net::Conn>> open;
  auto dial = [&] {
    auto c = Await(worker.ex(), pool->DialContext(Dst(), "a", d.Func(), PrepareFunc()));
    EXPECT_TRUE(c) << c.error().Message();
    if (c) open.push_back(*c);
  };
  dial();
  dial();
  EXPECT_EQ(pool->Clients(false), 1u);
  dial();  // the first refuses: a second client
  EXPECT_EQ(pool->Clients(false), 2u);
  dial();  // 2 and 1: the second
  EXPECT_EQ(pool->Clients(false), 2u);
  dial();  // 2 and 2: the newer refuses, a third
  // Five dials are now spread 2, 2 and 1 over three clients.
  EXPECT_EQ(pool->Clients(false), 3u);
  // All clients of the dialer shared one cached socket.
  EXPECT_EQ(*d.calls, 1);
  EXPECT_EQ(pool->CachedTransports(), 1u);
  // A UDP request gets a client of its own over the same socket.
  auto pc = Await(worker.ex(), pool->ListenPacket("a", d.Func(), PrepareFunc()));
  ASSERT_TRUE(pc);
  EXPECT_EQ(pool->Clients(true), 1u);
  EXPECT_EQ(*d.calls, 1);
  (void)(*pc)->Close();
  for (auto& c : open) (void)c->Close();
  open.clear();
  pc->reset();
  pool.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST(TuicPool, IdleSweepAfterMoreThanThirtyMinutes) {
  ServerFixture server;
  Worker worker;
  auto o = *Option(kVersion5, UdpRelayMode::kNative);
  o.release_delay = std::chrono::milliseconds(50);
  auto pool = NewPoolClient(o);
  auto t0 = std::chrono::steady_clock::now();
  // A settable clock, atomic because the pool may read it on another thread; the test jumps by
  // minutes without waiting.
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(t0);
  pool->SetClock([now] { return now->load(); });
  Dialer d{worker, server.addr, true};
  auto use = [&](std::string key) {
    auto c = Await(worker.ex(), pool->DialContext(Dst(), key, d.Func(), PrepareFunc()));
    ASSERT_TRUE(c) << c.error().Message();
    (void)(*c)->Close();
    // Outlasts the 50 ms release delay, so the stream is no longer counted; a client with open
    // streams would not be swept.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // released
  };
  use("a");
  *now = t0 + std::chrono::minutes(30);
  use("b");  // a is exactly 30 minutes idle: kept
  EXPECT_EQ(pool->Clients(false), 2u);
  *now = t0 + std::chrono::minutes(31);
  use("b");  // a is swept though the request is for b; b is chosen
  EXPECT_EQ(pool->Clients(false), 1u);
  *now = t0 + std::chrono::minutes(90);
  // b was last used at minute 31 and is 59 minutes idle now, well over the limit, yet it is the
  // best match for its own key.
  use("b");  // the chosen client is never swept
  EXPECT_EQ(pool->Clients(false), 1u);
  pool.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(TuicPool, SocketsThroughADialerProxyAreNotCached) {
  ServerFixture server;
  Worker worker;
  auto o = *Option(kVersion5, UdpRelayMode::kNative);
  o.release_delay = std::chrono::milliseconds(50);
  auto pool = NewPoolClient(o);
  Dialer d{worker, server.addr, false};
  auto c = Await(worker.ex(), pool->DialContext(Dst(), "p", d.Func(), PrepareFunc()));
  ASSERT_TRUE(c);
  auto u = Await(worker.ex(), pool->ListenPacket("p", d.Func(), PrepareFunc()));
  ASSERT_TRUE(u);
  // The TCP and the UDP client each opened a socket although the key is the same; with a system
  // socket the count would be 1.
  EXPECT_EQ(*d.calls, 2);
  EXPECT_EQ(pool->CachedTransports(), 0u);
  (void)(*c)->Close();
  (void)(*u)->Close();
  c->reset();
  u->reset();
  pool.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace tarvok::transport::tuic
