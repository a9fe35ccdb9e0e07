// The proxy-set provider: its list comes from a local file or an HTTP
// subscription through a resource fetcher, which re-reads the content on
// its schedule (or when the file changes) and hands every new list to the
// provider. For HTTP sources it also keeps the subscription's traffic and
// expiry figures ("subscription-userinfo").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/provider/provider.h"
#include "adapter/provider/subscription_info.h"

namespace tarvok::adapter::provider {

// What the provider needs of its fetcher: the generic resource fetcher over
// a file or HTTP vehicle whose value is a list of proxies.
class ProxyFetcher {
 public:
  virtual ~ProxyFetcher() = default;
  // The first load; starts the refresh loop or the file watcher.
  virtual boost::asio::awaitable<Result<ProxyList>> Initial() = 0;
  // One refresh now. A new list reaches the provider through the update
  // callback the fetcher was made with.
  virtual boost::asio::awaitable<Status> Update() = 0;
  // Loads bytes pushed by the control channel as if they had been fetched.
  virtual boost::asio::awaitable<Status> SideUpdate(std::string bytes) = 0;
  // Ends the refresh loop or watcher. Never blocks.
  virtual void Close() = 0;
  // Time of the last accepted or unchanged load; the zero time_point before.
  virtual std::chrono::system_clock::time_point UpdatedAt() const = 0;
  virtual constant::provider::VehicleType VehicleType() const = 0;
};

// Makes the fetcher of a provider: (name, refresh interval, vehicle, content
// parser, update callback).
using ProxyFetcherFactory = std::function<std::unique_ptr<ProxyFetcher>(
    std::string name, std::chrono::seconds interval,
    std::shared_ptr<constant::provider::Vehicle> vehicle, ProxiesParser parser,
    std::function<void(ProxyList)> on_update)>;

// Where the raw subscription header text of each provider persists across
// runs (the cache file).
class SubscriptionStore {
 public:
  virtual ~SubscriptionStore() = default;
  // "" when nothing is stored.
  virtual std::string Get(const std::string& name) const = 0;
  virtual void Set(const std::string& name, const std::string& text) = 0;
};

// Calls fn with the "subscription-userinfo" header text of every HTTP
// response the vehicle receives, whatever its status. Returns false for a
// vehicle that makes no HTTP requests.
using SubscriptionHookInstaller = std::function<bool(
    const std::shared_ptr<constant::provider::Vehicle>& vehicle,
    std::function<void(std::string_view header)> fn)>;

// What a proxy-set provider is built with besides its own settings.
struct ProxySetDeps {
  ProxyFetcherFactory make_fetcher;
  std::shared_ptr<SubscriptionStore> store;   // may be null: nothing persists
  SubscriptionHookInstaller install_hook;     // may be empty: no HTTP hook
};

class ProxySetProvider final : public ProxyProviderHandle {
 public:
  class Inner;
  explicit ProxySetProvider(std::shared_ptr<Inner> inner);

  // The figures from the last "subscription-userinfo" header (or, after
  // Initial, the stored text); nullopt when none was seen.
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;
  // Loads bytes pushed by the control channel.
  boost::asio::awaitable<Status> SideUpdate(std::string bytes);
  std::chrono::system_clock::time_point UpdatedAt() const;

 private:
  Inner* inner() const;
};

// A non-empty payload is parsed at once (as the content {"proxies":
// payload}) and is the list until the first load; its parse error is
// returned and no provider is made.
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
    std::string name, std::chrono::seconds interval, std::vector<boost::json::object> payload,
    ProxiesParser parser, std::shared_ptr<constant::provider::Vehicle> vehicle,
    std::shared_ptr<HealthCheck> hc, ProxySetDeps deps);

}  // namespace tarvok::adapter::provider
