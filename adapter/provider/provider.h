// Proxy providers: named, replaceable lists of proxies that groups draw
// members from.
//   - InlineProvider: the list is written in the configuration ("payload").
//   - CompatibleProvider: the proxies a group lists by name, so that every
//     group sees its members through providers only.
//   - ProxySetProvider (proxy_set.h): the list comes from a file or an HTTP
//     subscription and is re-read whenever the content changes.
// Every provider owns a health check over its current list.
//
// The public classes are handles on an inner provider that the provider's
// own tasks (health checks, the fetcher) refer to. Releasing the last handle
// closes the inner provider, which ends those tasks; Close on a handle does
// the same at once, and only once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "adapter/provider/healthcheck.h"
#include "adapter/provider/parser.h"
#include "constant/provider/interface.h"

namespace tarvok::adapter::provider {

using constant::provider::ProviderType;
using constant::provider::VehicleType;

// The list and its version, replaced together.
struct ProxySnapshot {
  ProxyList proxies;
  uint32_t version = 0;
};

namespace detail {

// What the three kinds share.
class BaseProvider {
 public:
  BaseProvider(std::string name, ProxyList proxies, std::shared_ptr<HealthCheck> hc);

  const std::string& Name() const { return name_; }
  std::shared_ptr<const ProxySnapshot> Snapshot() const;
  const std::shared_ptr<HealthCheck>& Check() const { return hc_; }

  // Replaces the list and adds one to the version; with a periodic health
  // check, starts a task that checks the new list.
  void SetProxies(ProxyList proxies);
  // Starts the periodic health check (when its interval is not 0) on the
  // calling coroutine's executor.
  boost::asio::awaitable<void> Initial();
  void Close() { hc_->Close(); }

  // The JSON form with the given vehicle type and update time (the zero
  // time_point for "never"); extra keys go last.
  Result<boost::json::object> ToJSON(VehicleType vehicle,
                                     std::chrono::system_clock::time_point updated_at) const;

 private:
  const std::string name_;
  std::shared_ptr<HealthCheck> hc_;
  mutable std::mutex mu_;  // held only to swap snapshot_
  std::shared_ptr<const ProxySnapshot> snapshot_;
};

// RFC 3339 in local time; the zero time_point as "0001-01-01T00:00:00Z".
std::string FormatUpdatedAt(std::chrono::system_clock::time_point t);

// What the handles of every kind refer to.
class ProviderInner {
 public:
  ProviderInner(std::string name, ProxyList proxies, std::shared_ptr<HealthCheck> hc)
      : base_(std::move(name), std::move(proxies), std::move(hc)) {}
  virtual ~ProviderInner() = default;

  BaseProvider& Base() { return base_; }
  const BaseProvider& Base() const { return base_; }
  virtual boost::asio::awaitable<Status> Initial();
  virtual boost::asio::awaitable<Status> Update() = 0;
  virtual VehicleType Vehicle() const = 0;
  virtual Result<boost::json::object> ToJSON() const = 0;
  virtual void Close() { base_.Close(); }

 private:
  BaseProvider base_;
};

}  // namespace detail

// A provider of any kind: the provider interface plus its JSON form and
// Close, so that every kind can be kept in one table.
class ProxyProviderHandle : public constant::provider::ProxyProvider {
 public:
  explicit ProxyProviderHandle(std::shared_ptr<detail::ProviderInner> inner)
      : inner_(std::move(inner)) {}
  // Closes the inner provider unless Close did.
  ~ProxyProviderHandle() override;
  ProxyProviderHandle(const ProxyProviderHandle&) = delete;
  ProxyProviderHandle& operator=(const ProxyProviderHandle&) = delete;

  int Count() const override;
  // One check of every member now; returns when it has finished, or at once
  // when one finished less than 1 s ago.
  boost::asio::awaitable<void> HealthCheck() override;
  std::string HealthCheckURL() const override;
  boost::asio::awaitable<Status> Initial() override;
  std::string Name() const override;
  std::vector<std::shared_ptr<constant::Proxy>> Proxies() const override;
  void RegisterHealthCheckTask(std::string url, constant::StatusRanges expected,
                               std::string filter, uint32_t interval_seconds) override;
  void Touch() override;
  ProviderType Type() const override { return ProviderType::kProxy; }
  boost::asio::awaitable<Status> Update() override;
  constant::provider::VehicleType VehicleType() const override { return inner_->Vehicle(); }
  uint32_t Version() const override;

  // Keys in order: "name", "type" ("Proxy"), "vehicleType", "proxies",
  // "testUrl", "expectedStatus", "updatedAt" and, for a proxy-set provider
  // with subscription information, "subscriptionInfo".
  Result<boost::json::object> ToJSON() const { return inner_->ToJSON(); }
  Result<std::string> MarshalJSON() const;
  // Ends the provider's tasks. Idempotent.
  void Close();
  // The list with its version, read at one moment.
  std::shared_ptr<const ProxySnapshot> Snapshot() const { return inner_->Base().Snapshot(); }
  // The health check the provider owns.
  const std::shared_ptr<provider::HealthCheck>& Check() const { return inner_->Base().Check(); }

 protected:
  std::shared_ptr<detail::ProviderInner> inner_;

 private:
  std::once_flag closed_;
};

// Update marks the list as updated now; nothing is re-read.
class InlineProvider final : public ProxyProviderHandle {
 public:
  using ProxyProviderHandle::ProxyProviderHandle;
};

// Update does nothing.
class CompatibleProvider final : public ProxyProviderHandle {
 public:
  using ProxyProviderHandle::ProxyProviderHandle;
};

// The payload is parsed as the content {"proxies": payload}, so filters and
// overrides apply; an empty payload fails in the parser (no proxy).
Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                          std::vector<boost::json::object> payload,
                                                          ProxiesParser parser,
                                                          std::shared_ptr<HealthCheck> hc);

// Fails with "provider need one proxy at least" for an empty list.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name,
                                                                  ProxyList proxies,
                                                                  std::shared_ptr<HealthCheck> hc);

namespace detail {
// The YAML document {"proxies": payload}.
std::string PayloadDocument(const std::vector<boost::json::object>& payload);
}  // namespace detail

}  // namespace tarvok::adapter::provider
