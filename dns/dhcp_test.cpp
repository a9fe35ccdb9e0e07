/*
 * Tests the DHCP name server client against scripted parts, with no network and no real clock.
 * Fixture builds a DhcpDeps whose callbacks read the fixture's own state, so a test steers the
 * client by queueing discovery results, moving the clock or changing the interface's address, and
 * then sends a query. The number of discoveries started and the client's Address() show what it
 * did in response. Learning can go on after a query has been answered, so the tests poll with
 * Eventually where servers are replaced.
 */
#include "dns/dhcp.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "dns/testing_test.h"
#include "lib/runtime/sync.h"

namespace tarvok::dns {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace netip = lib::netip;

// A DHCP client over scripted discoveries, interface and clock; the learned
// servers become FakeClients named by their records.
struct Fixture {
  // Guards now, addr, iface_error, results and learned, which the callbacks touch on runtime
  // threads while the test thread changes them. hold is read without it, so it must be set before
  // the first query.
  std::mutex mu;
  // Time stands still unless Advance moves it, so the 20 second and one hour limits are hit
  // exactly and without waiting.
  DhcpDeps::Clock::time_point now = DhcpDeps::Clock::time_point{} + 1000h;
  std::string addr = "192.0.2.10/24";
  Error iface_error;
  // Each discovery takes the next result; an empty queue fails.
  std::vector<Result<std::vector<netip::Addr>>> results;
  std::atomic<int> discoveries{0};
  // With hold set, a discovery stays here until the test sets the gate or its context ends, which
  // counts as a server that did not respond.
  lib::runtime::Event gate;
  bool hold = false;
  std::vector<std::vector<NameServer>> learned;

  // The callbacks capture this, so the fixture must outlive the client; each test declares it
  // first for that reason.
  DhcpDeps Deps() {
    DhcpDeps d;
    d.now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    d.iface_addr = [this](const std::string& name) -> Result<netip::Prefix> {
      EXPECT_EQ(name, "veth0");
      std::lock_guard lock(mu);
      if (iface_error) return lib::runtime::Fail(iface_error);
      return *netip::ParsePrefix(addr);
    };
    d.discover = [this](Context ctx, std::string) -> Awaitable<Result<std::vector<netip::Addr>>> {
      // The coroutine is a static function taking the fixture as a plain argument, so its frame
      // holds the pointer itself and does not depend on the lambda's captures staying alive.
      return Discover(this, std::move(ctx));
    };
    d.transform = [this](const std::vector<NameServer>& records) {
      std::lock_guard lock(mu);
      learned.push_back(records);
      std::vector<Client> out;
      for (const auto& r : records) out.push_back(std::make_shared<FakeClient>("fake://" + r.Addr));
      return out;
    };
    return d;
  }
  static Awaitable<Result<std::vector<netip::Addr>>> Discover(Fixture* f, Context ctx) {
    // Counted before the wait at the gate, so a test can see that a held discovery has started.
    f->discoveries.fetch_add(1);
    if (f->hold) {
      auto wait = f->gate.Wait(ctx);
      if (!co_await std::move(wait)) co_return lib::runtime::Fail("DHCP not responding");
    }
    // Taken after the wait: a mutex held across a suspension could be released on another thread.
    std::lock_guard lock(f->mu);
    if (f->results.empty()) co_return lib::runtime::Fail("DHCP not responding");
    auto r = f->results.front();
    f->results.erase(f->results.begin());
    co_return r;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu);
    now += d;
  }
  void Push(Result<std::vector<netip::Addr>> r) {
    std::lock_guard lock(mu);
    results.push_back(std::move(r));
  }
};

std::vector<netip::Addr> Addrs(std::initializer_list<const char*> l) {
  std::vector<netip::Addr> out;
  for (const char* a : l) out.push_back(MustParseAddr(a));
  return out;
}

Result<Message> Ask(DhcpClient& c) {
  return RunOn(SharedRuntime().Next(), c.ExchangeContext(Context(), Message::NewQuery("x.example.", lib::dns::kTypeA)));
}

TEST(DhcpClient, TwoQueriesTogetherShareOneDiscovery) {
  Fixture f;
  f.hold = true;
  f.Push(Addrs({"192.0.2.53", "2001:db8::53"}));
  DhcpClient c("veth0", f.Deps());
  EXPECT_EQ(c.Address(), "");
  auto ex = SharedRuntime().Next();
  auto a = boost::asio::co_spawn(ex, c.ExchangeContext(Context(), Message::NewQuery("a.example.", lib::dns::kTypeA)),
                                 boost::asio::use_future);
  auto b = boost::asio::co_spawn(ex, c.ExchangeContext(Context(), Message::NewQuery("b.example.", lib::dns::kTypeA)),
                                 boost::asio::use_future);
  ASSERT_TRUE(Eventually([&] { return f.discoveries.load() == 1; }));
  // Time for the second query to arrive: had it started a discovery of its own, the count checked
  // below would be 2.
  std::this_thread::sleep_for(20ms);  // both are waiting now
  f.gate.Set();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(f.discoveries.load(), 1);
  ASSERT_EQ(f.learned.size(), 1u);
  ASSERT_EQ(f.learned[0].size(), 2u);
  // Port 53 is added to the bare addresses, and the IPv6 one gets brackets to keep its colons
  // apart from the port.
  EXPECT_EQ(f.learned[0][0].Addr, "192.0.2.53:53");
  EXPECT_EQ(f.learned[0][1].Addr, "[2001:db8::53]:53");
  EXPECT_EQ(f.learned[0][0].ProxyName, "veth0");  // bound to the interface
  EXPECT_EQ(f.learned[0][0].Net, "");
  EXPECT_EQ(c.Address(), "fake://192.0.2.53:53,fake://[2001:db8::53]:53");
}

TEST(DhcpClient, AFailedLearningIsRetriedAtTheNextCheck) {
  Fixture f;
  f.Push(lib::runtime::Fail("DHCP not responding"));
  DhcpClient c("veth0", f.Deps());
  auto r = Ask(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "DHCP not responding");
  // One second short of the 20 second check: the query fails again without a new discovery, so the
  // count stays 1. The further second below reaches 20 and lets the second discovery run.
  f.Advance(19s);
  EXPECT_FALSE(Ask(c));
  EXPECT_EQ(f.discoveries.load(), 1);
  f.Push(Addrs({"192.0.2.53"}));
  f.Advance(1s);
  r = Ask(c);
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(f.discoveries.load(), 2);
}

TEST(DhcpClient, LearnedServersOutliveFailuresAndFollowTheAddress) {
  Fixture f;
  f.Push(Addrs({"192.0.2.53"}));
  DhcpClient c("veth0", f.Deps());
  ASSERT_TRUE(Ask(c));
  // An hour on, learning again fails: the old servers go on answering.
  f.Advance(3601s);
  // Nothing is queued for this second discovery, so it fails while the query is still answered by
  // 192.0.2.53.
  ASSERT_TRUE(Ask(c));
  ASSERT_TRUE(Eventually([&] { return f.discoveries.load() == 2; }));
  ASSERT_TRUE(Eventually([&] { return Ask(c).has_value(); }));
  EXPECT_EQ(c.Address(), "fake://192.0.2.53:53");
  // So does an interface that cannot be looked up.
  {
    std::lock_guard lock(f.mu);
    f.iface_error = Error::New("no such network interface");
  }
  // Each step of 20 seconds makes the next check due; less would leave the client on its last
  // result.
  f.Advance(20s);
  EXPECT_TRUE(Ask(c));
  // The failure above makes the next good check learn again.
  {
    std::lock_guard lock(f.mu);
    f.iface_error = Error();
  }
  f.Push(Addrs({"192.0.2.54"}));
  f.Advance(20s);
  (void)Ask(c);
  // The query above may still be answered by the old server while the learning runs, so the change
  // is polled for.
  ASSERT_TRUE(Eventually([&] { return c.Address() == "fake://192.0.2.54:53"; })) << c.Address();
  // The first learning, the failed one after an hour and this one; the failed interface lookup
  // started none.
  EXPECT_EQ(f.discoveries.load(), 3);
  // A new address learns again; an unchanged one within the hour does not.
  f.Advance(20s);
  (void)Ask(c);
  EXPECT_EQ(f.discoveries.load(), 3);
  f.Push(Addrs({"192.0.2.55"}));
  {
    std::lock_guard lock(f.mu);
    f.addr = "192.0.2.11/24";
  }
  f.Advance(20s);
  (void)Ask(c);
  ASSERT_TRUE(Eventually([&] { return c.Address() == "fake://192.0.2.55:53"; })) << c.Address();
  EXPECT_EQ(f.discoveries.load(), 4);
}

TEST(DhcpClient, AnOfferWithoutUsableServersIsAFailure) {
  Fixture f;
  // The discovery itself succeeds here, with an empty list; it is the client that turns this into
  // an error naming the interface.
  f.Push(std::vector<netip::Addr>{});
  DhcpClient c("veth0", f.Deps());
  auto r = Ask(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the DHCP server on veth0 offered no usable name server");
}

}  // namespace
}  // namespace tarvok::dns
