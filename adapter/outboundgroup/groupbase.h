// What every proxy group shares: the member list flattened from its
// providers (filtered by name patterns and adapter types, cached until a
// provider's version changes), touching the providers, the group latency
// test, and the dial-failure accounting that starts a health check of the
// providers after repeated failures.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapter/outbound/base.h"
#include "constant/provider/interface.h"
#include "lib/regexp/regexp.h"

namespace tarvok::adapter::outboundgroup {

using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;
using ProxyPtr = std::shared_ptr<constant::Proxy>;
using ProviderPtr = std::shared_ptr<constant::provider::ProxyProvider>;
using Members = std::vector<ProxyPtr>;
using MembersPtr = std::shared_ptr<const Members>;

struct GroupBaseOption {
  std::string Name{};
  constant::AdapterType Type = constant::AdapterType::kSelector;
  std::string Filter{};         // patterns separated by "`"
  std::string ExcludeFilter{};  // patterns separated by "`"
  std::string ExcludeType{};    // adapter type names separated by "|"
  int64_t TestTimeout = 0;    // ms; 0 gives 5000
  int64_t MaxFailedTimes = 0;  // 0 gives 5
  std::vector<ProviderPtr> Providers{};
};

struct GroupCommonOption;
// The base's share of a group entry's common options.
GroupBaseOption BaseOptionOf(const GroupCommonOption& option, constant::AdapterType type,
                             std::vector<ProviderPtr> providers);

// The group kind's health check, run when failures pile up.
using CheckFn = std::function<boost::asio::awaitable<void>()>;

class GroupBase : public outbound::Base,
                  public constant::Group,
                  public std::enable_shared_from_this<GroupBase> {
 public:
  // The patterns must compile (the group parser checks them first); one that
  // does not is left out.
  explicit GroupBase(GroupBaseOption opt);

  // The current members in order, never empty: when every provider is empty
  // or everything is filtered out, the dispatcher's COMPATIBLE proxy stands
  // in (not cached). With touch, every provider is touched first. The list is
  // shared: callers only read it.
  MembersPtr GetProxies(bool touch) const;

  void Touch() override;
  // Tests every current member at once; the delays of those that answered.
  // Fails with "get delay: all proxies timeout" when none did.
  boost::asio::awaitable<Result<std::map<std::string, uint16_t>>> URLTest(
      Context ctx, std::string url, constant::StatusRanges expected) override;

  // The base's keys and "all", the current members' names in order.
  Result<boost::json::object> ToJSON() const override;

  const std::vector<ProviderPtr>& Providers() const { return providers_; }
  int64_t TestTimeout() const { return test_timeout_; }
  int64_t MaxFailedTimes() const { return max_failed_times_; }

 protected:
  // Counts one dial failure of a member of type `type`; check is the group
  // kind's health check and ex where it runs. Built-ins and "no support"
  // never count; a refused connection asks for a check at once. Failures that
  // arrive while a check runs are held back and counted after it, and at most
  // one further check waits behind the running one, so an outage costs no
  // more than two checks in flight whatever the dial rate.
  void OnDialFailed(constant::AdapterType type, const Error& err, CheckFn check,
                    boost::asio::any_io_executor ex);
  // Closes the failure window unless a check runs.
  void OnDialSuccess();
  // Health-checks every provider at once and waits for all.
  boost::asio::awaitable<void> HealthCheck();

  // The accounted dial: member's DialContext, failures counted, success
  // marked with the group's name; a connection whose handshake completes with
  // its first write reports that write's outcome too.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> AccountedDial(
      Context ctx, ProxyPtr member, std::shared_ptr<constant::Metadata> m, CheckFn check);

  // Names of a member list.
  static std::vector<std::string> Names(const Members& members);

 private:
  // Under failure_mu_: counts one failure; true when it reaches the
  // threshold.
  bool CountFailureLocked(std::chrono::steady_clock::time_point now);
  // failed_testing_ is already set.
  void StartCheck(CheckFn check, boost::asio::any_io_executor ex);
  static boost::asio::awaitable<void> RunChecks(std::shared_ptr<GroupBase> self, CheckFn check);
  Members Collect() const;

  std::vector<std::shared_ptr<const lib::regexp::Regexp>> filter_regs_;
  std::vector<std::shared_ptr<const lib::regexp::Regexp>> exclude_filter_regs_;
  std::optional<std::vector<std::string>> exclude_type_array_;
  std::vector<ProviderPtr> providers_;

  std::mutex failure_mu_;  // guards the fields below; never held across an await
  int64_t failed_times_ = 0;
  std::chrono::steady_clock::time_point failed_time_{};
  bool failed_testing_ = false;  // a check task is running
  int64_t held_back_ = 0;        // failures that arrived during the check
  int64_t test_timeout_;
  int64_t max_failed_times_;

  mutable std::mutex get_proxies_mu_;  // guards the cache
  mutable std::vector<uint32_t> provider_versions_;
  mutable MembersPtr provider_proxies_;
};

namespace detail {
// Splits text at every sep, keeping empty parts.
std::vector<std::string> Split(std::string_view text, char sep);
}  // namespace detail

}  // namespace tarvok::adapter::outboundgroup
