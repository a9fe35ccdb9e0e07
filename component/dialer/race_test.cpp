// The dial strategies driven through scripted attempts and a hand-fired
// ticker, so every ordering is set by the test and no timing is measured.
#include "component/dialer/race.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "component/dialer/dialer.h"
#include "component/dialer/testing.h"
#include "lib/runtime/future.h"
#include "lib/runtime/test_util.h"

namespace tarvok::component::dialer::detail {
namespace {

namespace asio = boost::asio;
namespace rt = lib::runtime;
using lib::netip::MustParseAddr;
using testing::FakeConn;
using testing::Script;

using RaceFuture = std::future<Result<ConnPtr>>;

Addrs Ips(std::initializer_list<const char*> texts) {
  Addrs out;
  for (const char* t : texts) out.push_back(MustParseAddr(t));
  return out;
}

option Prefer(int64_t family) {
  option o;
  o.prefer = family;
  return o;
}

// Runs a strategy on an executor of the shared runtime, with the Script's hooks in place of the
// real dial and ticker. The test thread decides when each address succeeds or fails and when a
// tick fires, then reads the result through a future.
class Race : public ::testing::Test {
 protected:
  Race() : ex_(rt::testing::SharedRuntime().Next()), script_(std::make_shared<Script>(ex_)) {}

  RaceFuture Start(Strategy s, Addrs ips, option opt = {}, Context ctx = {}) {
    // Calling s here only creates the awaitable; its body starts once co_spawn runs it on ex_.
    return asio::co_spawn(ex_, s(ctx, "tcp", std::move(ips), "443", opt, script_->Hooks()),
                          asio::use_future);
  }
  static Result<ConnPtr> Get(RaceFuture& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the race did not end";
      // There is no result to return from a race that hangs, and f.get() would block for good, so
      // the whole run is stopped.
      std::abort();
    }
    return f.get();
  }
  static std::string Winner(const Result<ConnPtr>& r) {
    if (!r) return "error: " + r.error().Message();
    // The cast holds because the connections in these tests come from the Script, which names each
    // one after the address dialled.
    return static_cast<FakeConn*>(r->get())->name();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Script> script_;
};

// One address leaves nothing to race: every strategy dials it without a
// ticker and ends as its race would, with the race's error text.
TEST_F(Race, OneAddressIsDialledWithoutARace) {
  struct Case {
    const char* name;
    Strategy strategy;
    option opt;
    const char* error;
  };
  // The expected text shows the path taken: whatever goes through DualStackDialContext gains
  // "connect failed: ", while the concurrent strategy without a preference goes straight to
  // ParallelDialContext and does not.
  const Case cases[] = {
      {"serial", &SerialDialContext, {}, "refused"},
      {"parallel", &ParallelDialContext, {}, "refused"},
      {"serial dual stack", &SerialDualStackDialContext, {}, "connect failed: refused"},
      {"serial dual stack, other family preferred", &SerialDualStackDialContext, Prefer(6),
       "connect failed: refused"},
      {"concurrent dual stack", &ConcurrentDualStackDialContext, {}, "refused"},
      {"concurrent dual stack, preferred", &ConcurrentDualStackDialContext, Prefer(4),
       "connect failed: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script for each dial, because the same address is scripted once to succeed and once to
    // fail.
    script_ = std::make_shared<Script>(ex_);
    auto ok = Start(c.strategy, Ips({"192.0.2.1"}), c.opt);
    script_->Succeed("192.0.2.1");
    EXPECT_EQ(Winner(Get(ok)), "192.0.2.1");

    script_ = std::make_shared<Script>(ex_);
    auto failed = Start(c.strategy, Ips({"192.0.2.1"}), c.opt);
    script_->Fail("192.0.2.1", "refused");
    EXPECT_EQ(Winner(Get(failed)), std::string("error: ") + c.error);
    EXPECT_FALSE(script_->TickerStarted());
  }
}

TEST_F(Race, PreferredFamilyBeatsAnEarlierFallback) {
  // IPv4 connects first (at "100 ms"), IPv6 before the first tick (at "200
  // ms"): the preferred IPv6 connection wins and the held IPv4 one is closed.
  auto f = Start(&SerialDualStackDialContext, Ips({"192.0.2.1", "2001:db8::1"}), Prefer(6));
  // Makes sure the preferred attempt is under way before the fallback connects.
  script_->WaitStarted("2001:db8::1");
  auto v4 = script_->Succeed("192.0.2.1");
  auto v6 = script_->Succeed("2001:db8::1");
  auto r = Get(f);
  EXPECT_EQ(Winner(r), "2001:db8::1");
  // Having prefer 6 makes IPv4 not primary, so its connection is only held, and it is closed when
  // the race returns the IPv6 one.
  EXPECT_TRUE(v4->closed());
  EXPECT_FALSE(v6->closed());
}

TEST_F(Race, FallbackIsHandedOutAtTheNextTick) {
  auto f = Start(&SerialDualStackDialContext, Ips({"192.0.2.1", "2001:db8::1"}), Prefer(6));
  script_->WaitStarted("2001:db8::1");
  auto v4 = script_->Succeed("192.0.2.1");
  // IPv6 never ends by itself in this test, so one racer of two is done and only the tick can
  // release the held IPv4 connection.
  script_->Tick();
  auto r = Get(f);
  EXPECT_EQ(Winner(r), "192.0.2.1");
  EXPECT_FALSE(v4->closed());
  // The preferred family's attempt is still connecting: it is cancelled.
  script_->WaitCancelled("2001:db8::1");
}

TEST_F(Race, TickWithoutFallbackKeepsWaiting) {
  auto f = Start(&SerialDualStackDialContext, Ips({"192.0.2.1", "2001:db8::1"}), Prefer(4));
  script_->WaitStarted("192.0.2.1");
  script_->WaitStarted("2001:db8::1");
  // Nothing is held yet, so the race must swallow both ticks and go on waiting. If the first is
  // still queued when the second fires, the second is dropped.
  script_->Tick();
  script_->Tick();
  auto v4 = script_->Succeed("192.0.2.1");
  EXPECT_EQ(Winner(Get(f)), "192.0.2.1");
  script_->WaitCancelled("2001:db8::1");
}

TEST_F(Race, FallbackReturnedWhenThePreferredFamilyFails) {
  auto f = Start(&SerialDualStackDialContext, Ips({"192.0.2.1", "2001:db8::1"}), Prefer(6));
  // The order of these two outcomes does not matter: the fallback goes out once both racers are
  // counted, whether it was held before or arrived last.
  script_->Fail("2001:db8::1", "network unreachable");
  script_->Succeed("192.0.2.1");
  // No tick: both racers have ended.
  auto r = Get(f);
  EXPECT_EQ(Winner(r), "192.0.2.1");
}

TEST_F(Race, WithoutPreferenceTheFirstSuccessWinsAndTheLoserIsClosed) {
  // Lets the IPv4 attempt carry on after the race cancels it, so that it can still connect once
  // the race is over.
  script_->IgnoreCancel("192.0.2.1");
  auto f = Start(&SerialDualStackDialContext, Ips({"192.0.2.1", "2001:db8::1"}));
  script_->WaitStarted("192.0.2.1");
  script_->Succeed("2001:db8::1");
  EXPECT_EQ(Winner(Get(f)), "2001:db8::1");
  // An attempt that still connects after the race returned is closed.
  auto late = script_->Succeed("192.0.2.1");
  // The future becomes ready only after the race's locals are destroyed, so Finish has already run
  // and Deliver has to close this connection itself.
  EXPECT_TRUE(late->closed());
}

TEST_F(Race, BothFamiliesFail) {
  auto f = Start(&SerialDualStackDialContext, Ips({"192.0.2.1", "2001:db8::1"}));
  script_->Fail("192.0.2.1", "refused 4");
  script_->Fail("2001:db8::1", "refused 6");
  auto r = Get(f);
  ASSERT_FALSE(r.has_value());
  // Both racers are primary: the later failure comes first.
  EXPECT_EQ(r.error().Message(), "connect failed: refused 6\nconnect failed: refused 4");

  // The second round prefers IPv4 and lets it fail last. Its error still leads, now because it is
  // the only primary one and is pushed to the front.
  script_ = std::make_shared<Script>(ex_);
  auto g = Start(&SerialDualStackDialContext, Ips({"192.0.2.1", "2001:db8::1"}), Prefer(4));
  script_->Fail("2001:db8::1", "unreachable 6");
  script_->Fail("192.0.2.1", "refused 4");
  auto r2 = Get(g);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Message(), "connect failed: refused 4\nconnect failed: unreachable 6");
}

TEST_F(Race, MappedAddressesRaceAsIPv4) {
  auto f = Start(&SerialDualStackDialContext, Ips({"::ffff:192.0.2.1"}), Prefer(6));
  script_->Succeed("::ffff:192.0.2.1");
  // The strategies pass a mapped address on unchanged, hence the mapped name; unmapping happens
  // earlier, in ParseAddr, which this test does not go through.
  EXPECT_EQ(Winner(Get(f)), "::ffff:192.0.2.1");
}

TEST_F(Race, SerialTriesOneAfterAnother) {
  auto f = Start(&SerialDialContext, Ips({"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  script_->Fail("192.0.2.1", "refused");
  script_->Succeed("192.0.2.2");
  EXPECT_EQ(Winner(Get(f)), "192.0.2.2");
  // The log proves the order: the second address starts only after the first has failed, and the
  // third never starts.
  EXPECT_EQ(script_->Log(), (std::vector<std::string>{"start 192.0.2.1", "fail 192.0.2.1",
                                                      "start 192.0.2.2", "ok 192.0.2.2"}));
}

TEST_F(Race, SerialJoinsEveryFailure) {
  auto f = Start(&SerialDialContext, Ips({"192.0.2.1", "192.0.2.2"}));
  script_->Fail("192.0.2.1", "refused one");
  script_->Fail("192.0.2.2", "refused two");
  auto r = Get(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "refused one\nrefused two");
}

TEST_F(Race, ParallelStartsAllAndClosesTheLosers) {
  // The third attempt ignores the cancellation, so it can deliver a connection after the race has
  // returned.
  script_->IgnoreCancel("192.0.2.3");
  auto f = Start(&ParallelDialContext, Ips({"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  // No outcome has been scripted yet, so a serial dial would have started only the first of these.
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) script_->WaitStarted(ip);
  script_->Fail("192.0.2.1", "refused");
  script_->Succeed("192.0.2.2");
  EXPECT_EQ(Winner(Get(f)), "192.0.2.2");
  auto late = script_->Succeed("192.0.2.3");
  EXPECT_TRUE(late->closed());
}

asio::awaitable<Result<ConnPtr>> ThrowingDial(Context, std::string, lib::netip::Addr, std::string, option) {
  throw std::logic_error("broken dial");
  // Never reached, but it makes the function a coroutine, so the exception is thrown when the dial
  // is awaited and not when it is called.
  co_return rt::Fail("unreachable");
}

// An exception escaping a dial is a bug: reported as one, and the race
// still ends with an error instead of waiting for that attempt.
TEST_F(Race, ThrowingDialIsAReportedBug) {
  std::vector<std::string> reports;
  std::mutex mu;
  rt::SetBugReporter([&](std::string_view line) {
    // The report is made on the runtime's thread while the vector belongs to the test thread.
    std::lock_guard lock(mu);
    reports.emplace_back(line);
  });
  // Start always uses the script's own hooks, so this test swaps the dial in a copy and spawns the
  // strategy itself.
  auto hooks = script_->Hooks();
  hooks.dial = &ThrowingDial;
  auto f = asio::co_spawn(ex_, ParallelDialContext({}, "tcp", Ips({"192.0.2.1"}), "443", {}, hooks),
                          asio::use_future);
  auto r = Get(f);
  // The reporter refers to locals of this test, so it must be removed before they go out of scope,
  // and before an ASSERT can leave early.
  rt::SetBugReporter(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "dial 192.0.2.1 failed: broken dial");
  std::lock_guard lock(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "[BUG] dial 192.0.2.1 threw: broken dial");
}

TEST_F(Race, ParallelCancelsAttemptsStillConnecting) {
  auto f = Start(&ParallelDialContext, Ips({"192.0.2.1", "192.0.2.2"}));
  script_->WaitStarted("192.0.2.2");
  script_->Succeed("192.0.2.1");
  EXPECT_EQ(Winner(Get(f)), "192.0.2.1");
  // This attempt obeys its context, so it is stopped by the cancellation from RaceGuard and has no
  // late connection to close.
  script_->WaitCancelled("192.0.2.2");
}

TEST_F(Race, ParallelJoinsFailuresInArrivalOrder) {
  auto f = Start(&ParallelDialContext, Ips({"192.0.2.1", "192.0.2.2"}));
  // The second address fails first, and the joined text keeps that order; a serial dial would list
  // the errors by address.
  script_->Fail("192.0.2.2", "second first");
  script_->Fail("192.0.2.1", "first second");
  auto r = Get(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "second first\nfirst second");
}

TEST_F(Race, ConcurrentDualStackWithoutPreferenceIsOneParallelDial) {
  auto f = Start(&ConcurrentDualStackDialContext, Ips({"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "2001:db8::1"}) script_->WaitStarted(ip);
  script_->Succeed("192.0.2.2");
  EXPECT_EQ(Winner(Get(f)), "192.0.2.2");
}

TEST_F(Race, ConcurrentDualStackWithPreferenceRacesFamilies) {
  auto f = Start(&ConcurrentDualStackDialContext,
                 Ips({"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}), Prefer(6));
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}) {
    script_->WaitStarted(ip);
  }
  // This success ends the inner IPv4 race, but in the outer race it is only a fallback, so the
  // IPv6 connection that follows still wins.
  auto v4 = script_->Succeed("192.0.2.2");
  script_->Succeed("2001:db8::2");
  EXPECT_EQ(Winner(Get(f)), "2001:db8::2");
  EXPECT_TRUE(v4->closed());
  for (const char* ip : {"192.0.2.1", "2001:db8::1"}) script_->WaitCancelled(ip);
}

TEST_F(Race, EmptyListHasNoAddress) {
  for (Strategy s : {&SerialDialContext, &ParallelDialContext, &SerialDualStackDialContext,
                     &ConcurrentDualStackDialContext}) {
    auto f = Start(s, {});
    auto r = Get(f);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrNoIPAddress()));
    // The bare text shows that the list is checked before any race starts; an error from a racer
    // would carry the "connect failed: " prefix.
    EXPECT_EQ(r.error().Message(), "no ip address");
  }
}

TEST_F(Race, CancelledCallerEndsTheRace) {
  auto [ctx, cancel] = rt::WithCancel(Context());
  auto f = Start(&ParallelDialContext, Ips({"192.0.2.1", "192.0.2.2"}), {}, ctx);
  script_->WaitStarted("192.0.2.1");
  script_->WaitStarted("192.0.2.2");
  // The race's context derives from ctx, so this reaches both attempts. Each ends with an error,
  // and Is must find the cancellation inside the joined result.
  cancel();
  auto r = Get(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), rt::ErrCanceled()));
}

TEST(TcpConcurrent, SwitchChoosesStrategies) {
  // Expects the process to start with concurrency off, so a test that leaves it on would break
  // this one.
  EXPECT_FALSE(GetTcpConcurrent());
  EXPECT_EQ(CurrentSingleStack(), &SerialDialContext);
  EXPECT_EQ(CurrentDualStack(), &SerialDualStackDialContext);
  SetTcpConcurrent(true);
  EXPECT_TRUE(GetTcpConcurrent());
  EXPECT_EQ(CurrentSingleStack(), &ParallelDialContext);
  EXPECT_EQ(CurrentDualStack(), &ConcurrentDualStackDialContext);
  // The switch is process-wide, so it is turned back for the tests that run later; the check below
  // also covers the way back.
  SetTcpConcurrent(false);
  EXPECT_EQ(CurrentSingleStack(), &SerialDialContext);
}

}  // namespace
}  // namespace tarvok::component::dialer::detail
