/*
 * Connects providers to the engine's own parts. Bytes read by a file or HTTP vehicle go through
 * the generic fetcher to the proxies parser, and each new list goes on to the provider's update
 * callback. Separately, a hook on HTTP vehicles passes the subscription header of a response to
 * the provider, which saves the text in the cache file through the store defined here.
 * DefaultProviderParseDeps puts these pieces together, and the two-argument ParseProxyProvider
 * uses one shared set of them.
 */
#include "adapter/provider/resource.h"

#include "adapter/parser.h"
#include "component/http/http.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resource/fetcher.h"
#include "component/resource/vehicle.h"
#include "lib/runtime/runtime.h"

namespace tarvok::adapter::provider {
namespace {

namespace resource = component::resource;

// Adapts the generic fetcher to the narrow interface the provider knows. The methods mostly
// forward, dropping result values the provider does not need.
class ResourceFetcher final : public ProxyFetcher {
 public:
  explicit ResourceFetcher(std::shared_ptr<resource::Fetcher<ProxyList>> f) : f_(std::move(f)) {}

  boost::asio::awaitable<Result<ProxyList>> Initial() override {
    // The copy lives in the coroutine frame and keeps the fetcher alive across the co_await, even
    // if this adapter is destroyed in the meantime.
    auto f = f_;
    auto initial = f->Initial();
    co_return co_await std::move(initial);
  }
  boost::asio::awaitable<Status> Update() override {
    auto f = f_;
    auto update = f->Update();
    auto r = co_await std::move(update);
    // Only success or failure is passed on; a new list travels through the update callback.
    if (!r) co_return Fail(r.error());
    co_return Status();
  }
  boost::asio::awaitable<Status> SideUpdate(std::string bytes) override {
    auto f = f_;
    auto update = f->SideUpdate(std::move(bytes));
    auto r = co_await std::move(update);
    if (!r) co_return Fail(r.error());
    co_return Status();
  }
  // The interface returns nothing, so the result of closing is discarded.
  void Close() override { (void)f_->Close(); }
  std::chrono::system_clock::time_point UpdatedAt() const override { return f_->UpdatedAt(); }
  constant::provider::VehicleType VehicleType() const override { return f_->VehicleType(); }

 private:
  std::shared_ptr<resource::Fetcher<ProxyList>> f_;
};

// Holds no state: the cache is looked up at each call, so making the store does not touch it.
class CacheFileStore final : public SubscriptionStore {
 public:
  std::string Get(const std::string& name) const override {
    return component::profile::cachefile::Cache().GetSubscriptionInfo(name);
  }
  void Set(const std::string& name, const std::string& text) override {
    component::profile::cachefile::Cache().SetSubscriptionInfo(name, text);
  }
};

}  // namespace

ProviderParseDeps DefaultProviderParseDeps(ProxyParseFunc parse_proxy) {
  ProviderParseDeps deps;
  deps.parse_proxy = std::move(parse_proxy);
  // An empty function means the engine's parser. Its error is passed on, and its proxy is
  // converted to the shared interface pointer that the provider lists hold.
  if (!deps.parse_proxy) {
    deps.parse_proxy = [](const boost::json::object& m) -> Result<std::shared_ptr<constant::Proxy>> {
      auto p = adapter::ParseProxy(m);
      if (!p) return Fail(p.error());
      return std::shared_ptr<constant::Proxy>(std::move(*p));
    };
  }
  deps.new_file_vehicle = [](std::string path) -> std::shared_ptr<constant::provider::Vehicle> {
    return resource::NewFileVehicle(std::move(path));
  };
  deps.new_http_vehicle = [](std::string url, std::string path, std::string proxy,
                             std::map<std::string, std::vector<std::string>> header,
                             std::chrono::seconds timeout,
                             int64_t size_limit) -> std::shared_ptr<constant::provider::Vehicle> {
    return resource::NewHTTPVehicle(std::move(url), std::move(path), std::move(proxy),
                                    std::move(header), timeout, size_limit);
  };
  deps.proxy_set.make_fetcher = [](std::string name, std::chrono::seconds interval,
                                   std::shared_ptr<constant::provider::Vehicle> vehicle,
                                   ProxiesParser parser,
                                   std::function<void(ProxyList)> on_update)
      -> std::unique_ptr<ProxyFetcher> {
    // The fetcher hands out the list by const reference while on_update takes it by value, so the
    // provider gets its own copy.
    auto f = resource::NewFetcher<ProxyList>(
        std::move(name), interval, std::move(vehicle),
        [parser = std::move(parser)](std::string_view bytes) { return parser(bytes); },
        [on_update = std::move(on_update)](const ProxyList& list) { on_update(list); });
    return std::make_unique<ResourceFetcher>(std::move(f));
  };
  // One store serves all providers made from these deps. Texts are told apart by provider name
  // alone.
  deps.proxy_set.store = std::make_shared<CacheFileStore>();
  deps.proxy_set.install_hook = [](const std::shared_ptr<constant::provider::Vehicle>& vehicle,
                                   std::function<void(std::string_view)> fn) {
    auto http = std::dynamic_pointer_cast<resource::HTTPVehicle>(vehicle);
    // The cast gives null for a file vehicle and for a null pointer; both report that no hook was
    // installed.
    if (!http) return false;
    http->SetInRead([fn = std::move(fn)](const component::http::Response& r) {
      fn(r.Header().Get("subscription-userinfo"));
    });
    return true;
  };
  return deps;
}

Result<std::shared_ptr<ProxyProviderHandle>> ParseProxyProvider(std::string name,
                                                                const boost::json::object& mapping) {
  // Built once, at the first call, and then shared by later calls. C++ guarantees that concurrent
  // first calls initialize it only once.
  static const ProviderParseDeps deps = DefaultProviderParseDeps();
  return ParseProxyProvider(std::move(name), mapping, deps);
}

}  // namespace tarvok::adapter::provider
