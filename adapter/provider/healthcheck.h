// Latency checks of a provider's proxies: periodically, after list changes
// and on demand. The proxies measure and record each test themselves
// (Proxy::URLTest); the health check decides when to test, which proxies
// against which URLs, and how many run at once (at most ten).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/singledo/singledo.h"
#include "constant/outbound.h"
#include "lib/runtime/context.h"

namespace tarvok::adapter::provider {

using ProxyList = std::vector<std::shared_ptr<constant::Proxy>>;

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // At most this many tests of one health check run at the same time.
  static constexpr int kMaxConcurrent = 10;
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // A timeout of 0 becomes kDefaultTimeout. An empty URL forces the interval
  // to 0 and the expected status to empty. Use NewHealthCheck.
  HealthCheck(ProxyList proxies, std::string url, std::chrono::milliseconds timeout,
              std::chrono::milliseconds interval, bool lazy, constant::StatusRanges expected);
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // The periodic task (an interval of 0 returns at once): a pass at once in
  // a task of its own, then one per interval, skipped while lazy and the
  // provider was not touched within the last interval. Ends on Close.
  static boost::asio::awaitable<void> Process(std::shared_ptr<HealthCheck> self);
  // Starts Process on ex when the interval is not 0.
  void Start(const boost::asio::any_io_executor& ex);

  // One pass over the current list (returns when it has finished). A pass
  // asked for while one runs joins it; one asked for less than 1 s after the
  // last finished returns at once without testing.
  boost::asio::awaitable<void> Check();

  // The provider was used now.
  void Touch();
  // Adds url for the proxies whose names match one of the filter's
  // backtick-separated patterns (all proxies when it has none). The
  // provider's own URL and empty URLs are ignored. A URL already registered
  // keeps its first expected status and gains the filter's patterns. An
  // interval of 0 so far takes interval_seconds.
  void RegisterHealthCheckTask(std::string url, constant::StatusRanges expected,
                               std::string filter, uint32_t interval_seconds);
  void SetProxies(ProxyList proxies);
  ProxyList Proxies() const;
  // Whether a periodic task runs (interval not 0).
  bool Auto() const;
  // Ends the periodic task and aborts running tests.
  void Close();

  const std::string& Url() const { return url_; }
  const constant::StatusRanges& ExpectedStatus() const { return expected_status_; }
  std::chrono::milliseconds Interval() const;
  std::chrono::milliseconds Timeout() const { return timeout_; }
  bool Lazy() const { return lazy_; }

 private:
  struct ExtraOption {
    constant::StatusRanges expected_status;
    std::set<std::string> filters;
  };

  struct Pass;

  static boost::asio::awaitable<void> RunPass(std::shared_ptr<HealthCheck> self);
  static boost::asio::awaitable<void> Execute(std::shared_ptr<HealthCheck> self, std::string url,
                                              ExtraOption option, std::shared_ptr<Pass> pass);
  static boost::asio::awaitable<void> TestOne(std::shared_ptr<HealthCheck> self,
                                              std::shared_ptr<constant::Proxy> proxy,
                                              std::string url, constant::StatusRanges expected,
                                              std::shared_ptr<Pass> pass);
  bool SkipTick(std::chrono::steady_clock::time_point now, std::chrono::milliseconds interval) const;

  Context ctx_;
  CancelFunc cancel_;
  const std::string url_;
  const constant::StatusRanges expected_status_;
  const std::chrono::milliseconds timeout_;
  const bool lazy_;

  mutable std::mutex mu_;  // guards extra_, interval_ and proxies_
  std::map<std::string, ExtraOption> extra_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<const ProxyList> proxies_;

  // Steady-clock nanoseconds of the last Touch; 0 until the first.
  std::atomic<int64_t> last_touch_{0};
  common::singledo::Single<bool> single_;
};

// Seconds and milliseconds as the configuration gives them.
std::shared_ptr<HealthCheck> NewHealthCheck(ProxyList proxies, std::string url,
                                            uint32_t timeout_ms, uint32_t interval_seconds,
                                            bool lazy, constant::StatusRanges expected);

}  // namespace tarvok::adapter::provider
