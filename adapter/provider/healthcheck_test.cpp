/*
 * Drives HealthCheck through its public interface with fake proxies that count the tests made per
 * URL and share one count of running tests across the process. Cases that need one pass run Check
 * to its end on the shared runtime, and the sums per URL then show which proxies were tested and
 * how often. Where passes overlap or a periodic task runs, the cases use futures or bounded
 * polling, so a hang becomes a failure instead of blocking the run.
 */
#include "adapter/provider/healthcheck.h"

#include <gtest/gtest.h>

#include <thread>

#include "adapter/provider/testing.h"
#include "lib/runtime/test_util.h"

namespace tarvok::adapter::provider {
namespace {

using namespace std::chrono_literals;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using testing::FakeProxy;

constexpr char kUrl[] = "http://own.test/generate_204";
constexpr char kExtra[] = "http://extra.test/generate_204";

std::vector<std::shared_ptr<FakeProxy>> MakeProxies(int n, std::chrono::milliseconds t = 0ms,
                                                     std::string prefix = "p") {
  std::vector<std::shared_ptr<FakeProxy>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_shared<FakeProxy>(prefix + std::to_string(i),
                                              constant::AdapterType::kHttp, t));
  }
  return out;
}

// Copies only the shared pointers, so counts read through the caller's vector are those of the
// proxies the health check tests.
ProxyList AsList(const std::vector<std::shared_ptr<FakeProxy>>& ps) {
  return ProxyList(ps.begin(), ps.end());
}

void RunCheck(const std::shared_ptr<HealthCheck>& hc) {
  RunOn(SharedRuntime().Next(), hc->Check());
}

int Sum(const std::vector<std::shared_ptr<FakeProxy>>& ps, const std::string& url) {
  int n = 0;
  for (const auto& p : ps) n += p->Tested(url);
  return n;
}

TEST(HealthCheck, Defaults) {
  // The 300 s are dropped with the empty URL, and the timeout of 0 turns into 5000 ms.
  auto no_url = NewHealthCheck({}, "", 0, 300, true, *common::utils::NewUnsignedRanges<uint16_t>("204"));
  EXPECT_EQ(no_url->Interval(), 0ms);
  EXPECT_FALSE(no_url->Auto());
  EXPECT_TRUE(no_url->ExpectedStatus().Empty());
  EXPECT_EQ(no_url->Timeout(), 5000ms);

  auto with_url = NewHealthCheck({}, kUrl, 1500, 300, false, {});
  EXPECT_EQ(with_url->Interval(), 300s);
  EXPECT_TRUE(with_url->Auto());
  EXPECT_EQ(with_url->Timeout(), 1500ms);
}

TEST(HealthCheck, AtMostTenTestsAtOnce) {
  auto proxies = MakeProxies(25, 30ms);
  auto hc = NewHealthCheck(AsList(proxies), kUrl, 0, 0, true, {});
  hc->RegisterHealthCheckTask(kExtra, {}, "", 0);
  // The peak is static and would otherwise still hold the value of an earlier test.
  FakeProxy::MaxInFlight() = 0;
  RunCheck(hc);
  // The pass ends only after every one of its 50 tests.
  EXPECT_EQ(Sum(proxies, kUrl), 25);
  EXPECT_EQ(Sum(proxies, kExtra), 25);
  EXPECT_EQ(FakeProxy::InFlight().load(), 0);
  EXPECT_LE(FakeProxy::MaxInFlight().load(), 10);
  // Only a lower bound of 2, since the exact peak depends on scheduling; it still rules out tests
  // run one after another.
  EXPECT_GE(FakeProxy::MaxInFlight().load(), 2);
}

TEST(HealthCheck, PassesJoinAndThrottle) {
  auto proxies = MakeProxies(3, 50ms);
  auto hc = NewHealthCheck(AsList(proxies), kUrl, 0, 0, true, {});
  // Two passes asked for at once: one runs, the other waits for it.
  auto a = boost::asio::co_spawn(SharedRuntime().Next(), hc->Check(), boost::asio::use_future);
  // If this one starts only after the first has finished, the one-second limit stops it, so the
  // count of 3 holds either way.
  auto b = boost::asio::co_spawn(SharedRuntime().Next(), hc->Check(), boost::asio::use_future);
  ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(Sum(proxies, kUrl), 3);
  // Within a second of the finished pass a new one does not test.
  RunCheck(hc);
  EXPECT_EQ(Sum(proxies, kUrl), 3);

  // An empty list returns at once.
  auto empty = NewHealthCheck({}, kUrl, 0, 0, true, {});
  RunCheck(empty);
}

TEST(HealthCheck, RegisteredUrlsAndFilters) {
  auto alpha = MakeProxies(2, 0ms, "alpha");
  auto beta = MakeProxies(2, 0ms, "beta");
  auto gamma = MakeProxies(2, 0ms, "gamma");
  ProxyList all = AsList(alpha);
  for (auto& p : beta) all.push_back(p);
  for (auto& p : gamma) all.push_back(p);
  auto hc = NewHealthCheck(all, kUrl, 0, 0, true, {});
  EXPECT_FALSE(hc->Auto());

  // The unchanged interval after each call shows that an ignored URL does not hand over its 600 s
  // either.
  hc->RegisterHealthCheckTask(std::string(" ") + kUrl + " ", {}, "", 600);  // own URL: ignored
  EXPECT_EQ(hc->Interval(), 0ms);
  hc->RegisterHealthCheckTask("   ", {}, "", 600);                         // empty: ignored
  EXPECT_EQ(hc->Interval(), 0ms);
  // A group's interval turns periodic checks on; a second group's does not
  // change it.
  hc->RegisterHealthCheckTask(kExtra, {}, " ^alpha ` ", 600);
  hc->RegisterHealthCheckTask(kExtra, {}, "^beta", 60);
  EXPECT_EQ(hc->Interval(), 600s);
  EXPECT_TRUE(hc->Auto());
  RunCheck(hc);
  EXPECT_EQ(Sum(alpha, kUrl) + Sum(beta, kUrl) + Sum(gamma, kUrl), 6);
  EXPECT_EQ(Sum(alpha, kExtra), 2);
  EXPECT_EQ(Sum(beta, kExtra), 2);
  // The blank piece after the backtick in the first filter must not act as a pattern that matches
  // everything, or gamma would be tested too.
  EXPECT_EQ(Sum(gamma, kExtra), 0);
}

TEST(HealthCheck, BadJoinedFilterSkipsOnlyThatUrl) {
  auto proxies = MakeProxies(2);
  auto hc = NewHealthCheck(AsList(proxies), kUrl, 0, 0, true, {});
  hc->RegisterHealthCheckTask(kExtra, {}, "(", 0);
  RunCheck(hc);
  EXPECT_EQ(Sum(proxies, kUrl), 2);
  EXPECT_EQ(Sum(proxies, kExtra), 0);
}

// Waits (bounded) until cond holds.
template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds bound = 10s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(HealthCheck, LazyPeriodicPasses) {
  // Never touched: only the pass at the start tests, every tick is skipped.
  auto idle = MakeProxies(2);
  // Built directly because NewHealthCheck takes whole seconds. 1100 ms is just over the second in
  // which a new pass is refused, so a tick can test again.
  auto lazy = std::make_shared<HealthCheck>(AsList(idle), kUrl, 0ms, 1100ms, true,
                                            constant::StatusRanges());
  lazy->Start(SharedRuntime().Next());
  ASSERT_TRUE(Eventually([&] { return Sum(idle, kUrl) == 2; }));

  // Touched all along: the ticks test too.
  auto used = MakeProxies(2);
  auto busy = std::make_shared<HealthCheck>(AsList(used), kUrl, 0ms, 1100ms, true,
                                            constant::StatusRanges());
  busy->Touch();
  busy->Start(SharedRuntime().Next());
  ASSERT_TRUE(Eventually([&] {
    busy->Touch();
    // Two tests from the pass at the start and two from a tick.
    return Sum(used, kUrl) >= 4;
  }));
  EXPECT_EQ(Sum(idle, kUrl), 2);
  lazy->Close();
  busy->Close();
  int after = Sum(used, kUrl);
  // Longer than the 1100 ms interval, so a task still alive would have ticked.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Sum(used, kUrl), after);
}

TEST(HealthCheck, CloseAbortsRunningTests) {
  auto slow = MakeProxies(3, 60s);
  // Tests of 60 s under a timeout of 120 s: neither can end the pass within the 10 s wait below,
  // only Close can.
  auto hc = NewHealthCheck(AsList(slow), kUrl, 120000, 0, true, {});
  auto done = boost::asio::co_spawn(SharedRuntime().Next(), hc->Check(), boost::asio::use_future);
  ASSERT_TRUE(Eventually([] { return FakeProxy::InFlight().load() == 3; }));
  hc->Close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(FakeProxy::InFlight().load(), 0);
}

}  // namespace
}  // namespace tarvok::adapter::provider
