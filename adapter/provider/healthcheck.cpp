/*
 * Tests a provider's proxies against its own URL and against the URLs that groups register,
 * periodically or on request. Start spawns Process, which sleeps and calls Check; Check sends a
 * RunPass through single_, and RunPass calls Execute per URL, which spawns a TestOne per proxy.
 * mu_ guards the list, the registered URLs and the interval, and a pass works on copies of them.
 * Cancelling ctx_ ends the loop, the submission of tests and the running tests' context. URLs must
 * be registered before Start if they are to supply the interval.
 */
#include "adapter/provider/healthcheck.h"

#include <boost/asio/this_coro.hpp>

#include "common/utils/uuid.h"
#include "lib/regexp/regexp.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "log/log.h"

namespace tarvok::adapter::provider {
namespace {

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  // e is the index of the last kept character, hence the + 1: two spaces, "a b" and one space give
  // b = 2, e = 4 and a length of 3. Text of blanks only has already returned empty.
  return std::string(s.substr(b, e - b + 1));
}

// A plain integer, so that the last touch fits an atomic and can be subtracted without a lock.
int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// What the tests of one pass share: the limit on tests at once and the count
// of tests still running.
struct HealthCheck::Pass {
  // Appears only in the log lines, to tell passes apart.
  std::string id;
  ProxyList proxies;  // the list when the pass began
  boost::asio::any_io_executor ex;
  Semaphore slots{kMaxConcurrent};
  WaitGroup running;
};

// The initialisers of expected_status_ and interval_ read url_, so url_ has to be declared before
// them in the class. Without a URL the expected statuses are dropped and the interval is 0, which
// leaves automatic checking off until a registered URL brings an interval. A timeout of 0 selects
// kDefaultTimeout.
HealthCheck::HealthCheck(ProxyList proxies, std::string url, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds interval, bool lazy,
                         constant::StatusRanges expected)
    : url_(std::move(url)),
      expected_status_(url_.empty() ? constant::StatusRanges() : std::move(expected)),
      timeout_(timeout.count() == 0 ? kDefaultTimeout : timeout),
      lazy_(lazy),
      interval_(url_.empty() ? std::chrono::milliseconds(0) : interval),
      proxies_(std::make_shared<const ProxyList>(std::move(proxies))),
      single_(std::chrono::seconds(1)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

HealthCheck::~HealthCheck() { cancel_(); }

std::shared_ptr<HealthCheck> NewHealthCheck(ProxyList proxies, std::string url,
                                            uint32_t timeout_ms, uint32_t interval_seconds,
                                            bool lazy, constant::StatusRanges expected) {
  // Has to be a shared_ptr, because Start and Check call shared_from_this.
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url),
                                       std::chrono::milliseconds(timeout_ms),
                                       std::chrono::seconds(interval_seconds), lazy,
                                       std::move(expected));
}

std::chrono::milliseconds HealthCheck::Interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

bool HealthCheck::Auto() const { return Interval().count() != 0; }

void HealthCheck::Close() { cancel_(); }

void HealthCheck::Touch() { last_touch_.store(SteadyNanos(std::chrono::steady_clock::now())); }

void HealthCheck::SetProxies(ProxyList proxies) {
  // The new list is built outside the lock and only swapped in under it. A pass already running
  // goes on with its own copy.
  auto next = std::make_shared<const ProxyList>(std::move(proxies));
  std::lock_guard lock(mu_);
  proxies_ = std::move(next);
}

ProxyList HealthCheck::Proxies() const {
  std::lock_guard lock(mu_);
  return *proxies_;
}

void HealthCheck::RegisterHealthCheckTask(std::string url, constant::StatusRanges expected,
                                          std::string filter, uint32_t interval_seconds) {
  url = Trim(url);
  // The provider's own URL is tested in every pass anyway, so registering it again adds nothing.
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: {}", url);
    return;
  }
  std::set<std::string> pieces;
  // The filter is a list of patterns separated by backticks. "HK` `US" yields HK and US: the blank
  // middle piece is trimmed to nothing and dropped, and the set removes duplicates.
  if (std::string f = Trim(filter); !f.empty()) {
    std::string_view rest = f;
    while (true) {
      size_t tick = rest.find('`');
      if (std::string p = Trim(rest.substr(0, tick)); !p.empty()) pieces.insert(std::move(p));
      if (tick == std::string_view::npos) break;
      rest = rest.substr(tick + 1);
    }
  }
  std::lock_guard lock(mu_);
  // Only an unset interval is filled in, so a configured one, or the first non-zero one
  // registered, stays.
  if (interval_.count() == 0) interval_ = std::chrono::seconds(interval_seconds);
  // For a URL already registered only the filters are merged; the expected statuses of the first
  // registration remain.
  if (auto it = extra_.find(url); it != extra_.end()) {
    it->second.filters.insert(pieces.begin(), pieces.end());
    log::Debugln("health check url: {} exists", url);
    return;
  }
  extra_.emplace(std::move(url), ExtraOption{std::move(expected), std::move(pieces)});
}

bool HealthCheck::SkipTick(std::chrono::steady_clock::time_point now,
                           std::chrono::milliseconds interval) const {
  // Only a lazy check skips. With an interval of 300 s, a touch 299 s ago lets the tick run and
  // one 300 s ago skips it.
  if (!lazy_) return false;
  int64_t touched = last_touch_.load();
  // Never touched counts as touched at the beginning of time.
  return SteadyNanos(now) - touched >=
         std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
}

void HealthCheck::Start(const boost::asio::any_io_executor& ex) {
  if (!Auto()) return;
  lib::runtime::Spawn(ex, Process(shared_from_this()));
}

boost::asio::awaitable<void> HealthCheck::Process(std::shared_ptr<HealthCheck> self) {
  // Read once: a running loop does not notice later changes to interval_.
  const std::chrono::milliseconds interval = self->Interval();
  if (interval.count() == 0) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  // The first check runs as its own task, so the timer below starts without waiting for it, and
  // laziness does not apply to it. The pointer is a parameter and not a capture, since a
  // coroutine's frame keeps its parameters but not the closure object.
  lib::runtime::Spawn(ex, [](std::shared_ptr<HealthCheck> hc) -> boost::asio::awaitable<void> {
    auto check = hc->Check();
    co_await std::move(check);
  }(self));
  // This task keeps the health check alive; the provider's Close (also on
  // the release of its last handle) cancels ctx_, which ends the wait below.
  while (true) {
    auto sleep = lib::runtime::Sleep(self->ctx_, interval);
    auto st = co_await std::move(sleep);
    if (!st) co_return;
    if (self->SkipTick(std::chrono::steady_clock::now(), interval)) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    // Awaited before the next sleep, so the time between two checks is the interval plus the
    // length of the pass.
    auto check = self->Check();
    co_await std::move(check);
  }
}

boost::asio::awaitable<void> HealthCheck::Check() {
  // An empty list returns before single_ is involved.
  if (Proxies().empty()) co_return;
  std::shared_ptr<HealthCheck> self = shared_from_this();
  auto run = single_.Do([self]() -> boost::asio::awaitable<Result<bool>> {
    auto pass = RunPass(self);
    co_await std::move(pass);
    co_return true;
  });
  (void)co_await std::move(run);
}

boost::asio::awaitable<void> HealthCheck::RunPass(std::shared_ptr<HealthCheck> self) {
  auto pass = std::make_shared<Pass>();
  pass->id = common::utils::NewUUIDV4().String();
  pass->ex = co_await boost::asio::this_coro::executor;
  log::Debugln("Start New Health Checking {{{}}}", pass->id);
  std::map<std::string, ExtraOption> extra;
  {
    // Everything the pass needs is copied here, because mu_ must not stay locked across the awaits
    // below.
    std::lock_guard lock(self->mu_);
    extra = self->extra_;
    pass->proxies = *self->proxies_;
  }
  // The own URL goes first, without a filter; if it is empty, Execute returns and the registered
  // URLs are still tested. All URLs share pass, so the limit on concurrent tests holds for the
  // whole pass.
  auto own = Execute(self, self->url_, ExtraOption{self->expected_status_, {}}, pass);
  co_await std::move(own);
  for (auto& [url, option] : extra) {
    auto more = Execute(self, url, option, pass);
    co_await std::move(more);
  }
  // Execute returns once its tests are submitted, not finished, so the pass waits here for those
  // still running.
  auto wait = pass->running.Wait();
  (void)co_await std::move(wait);
  log::Debugln("Finish A Health Checking {{{}}}", pass->id);
}

boost::asio::awaitable<void> HealthCheck::Execute(std::shared_ptr<HealthCheck> self,
                                                  std::string url, ExtraOption option,
                                                  std::shared_ptr<Pass> pass) {
  url = Trim(url);
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", pass->id);
    co_return;
  }
  std::shared_ptr<const lib::regexp::Regexp> filter;
  if (!option.filters.empty()) {
    // The pieces become alternatives of one pattern: HK and US join to HK|US. With no pieces the
    // filter stays null and every proxy is tested.
    std::string joined;
    for (const auto& f : option.filters) {
      if (!joined.empty()) joined += '|';
      joined += f;
    }
    auto re = lib::regexp::Regexp::Compile(joined);
    // The pieces come from groups that compiled them already; a join that
    // does not compile skips this URL for the pass.
    if (!re) co_return;
    filter = *re;
  }
  for (const auto& proxy : pass->proxies) {
    if (filter && !filter->Search(proxy->Name())) continue;
    // Submission waits while the pass has kMaxConcurrent tests running.
    auto acquire = pass->slots.Acquire(1, self->ctx_);
    // A failed acquire ends the submission for this URL; tests already started still release their
    // own slots.
    if (!(co_await std::move(acquire))) co_return;
    // Counted before the spawn, so that Wait cannot see zero while a submitted test has yet to
    // start.
    pass->running.Add();
    lib::runtime::Spawn(pass->ex, TestOne(self, proxy, url, option.expected_status, pass));
  }
}

boost::asio::awaitable<void> HealthCheck::TestOne(std::shared_ptr<HealthCheck> self,
                                                  std::shared_ptr<constant::Proxy> proxy,
                                                  std::string url,
                                                  constant::StatusRanges expected,
                                                  std::shared_ptr<Pass> pass) {
  // Frees the slot and counts the test as done however it ends.
  struct Done {
    // A raw pointer is enough: the coroutine's pass parameter outlives this local.
    Pass* pass;
    ~Done() {
      pass->slots.Release();
      pass->running.Done();
    }
  } done{pass.get()};
  // Derived from ctx_, so Close cancels a running test as well as its timeout does.
  auto [ctx, cancel] = WithTimeout(self->ctx_, self->timeout_);
  std::string name = proxy->Name();
  log::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", name, url, pass->id);
  // The returned value is dropped; the log line below reads the outcome from the proxy's own
  // record for this URL.
  auto test = proxy->URLTest(ctx, url, std::move(expected));
  (void)co_await std::move(test);
  log::Debugln("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", name, url,
               proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), pass->id);
  cancel();
}

}  // namespace tarvok::adapter::provider
