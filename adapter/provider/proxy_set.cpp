#include "adapter/provider/proxy_set.h"

#include <algorithm>

#include <boost/json/value_from.hpp>

#include "constant/provider/interface.h"
#include "lib/runtime/runtime.h"

namespace tarvok::adapter::provider {

namespace json = boost::json;

class ProxySetProvider::Inner final : public detail::ProviderInner {
 public:
  // Names are qualified here: inside the handle's scope HealthCheck and
  // VehicleType are its member functions.
  Inner(std::string name, ProxyList proxies, std::shared_ptr<provider::HealthCheck> hc,
        std::shared_ptr<SubscriptionStore> store)
      : ProviderInner(name, std::move(proxies), std::move(hc)),
        persist_(std::make_shared<Persist>(std::move(store), std::move(name))) {}

  void SetFetcher(std::unique_ptr<ProxyFetcher> fetcher) { fetcher_ = std::move(fetcher); }
  ProxyFetcher& Fetcher() const { return *fetcher_; }

  boost::asio::awaitable<Status> Initial() override {
    auto base = Base().Initial();
    co_await std::move(base);
    auto first = fetcher_->Initial();
    auto loaded = co_await std::move(first);
    if (!loaded) co_return Fail(loaded.error());
    // Read only after a successful load, so that a provider that never got
    // an answer does not show figures of an earlier run. A header seen in
    // this load is what was just stored, and it is already in place.
    if (persist_->store && !Info()) {
      auto get = lib::runtime::Offload(
          [persist = persist_] { return persist->store->Get(persist->name); });
      std::string text = co_await std::move(get);
      if (!text.empty() && !Info()) SetInfo(NewSubscriptionInfo(text));
    }
    CloseConnectionsThrough(Base().Name());
    co_return Status();
  }

  boost::asio::awaitable<Status> Update() override {
    auto update = fetcher_->Update();
    co_return co_await std::move(update);
  }

  constant::provider::VehicleType Vehicle() const override { return fetcher_->VehicleType(); }

  Result<json::object> ToJSON() const override {
    auto obj = Base().ToJSON(Vehicle(), fetcher_->UpdatedAt());
    if (!obj) return obj;
    if (auto info = Info()) obj->emplace("subscriptionInfo", json::value_from(*info));
    return obj;
  }

  void Close() override {
    Base().Close();
    fetcher_->Close();
  }

  // A "subscription-userinfo" header of an HTTP response.
  void OnHeader(std::string_view text) {
    if (text.empty()) return;
    SetInfo(NewSubscriptionInfo(text));
    if (!persist_->store) return;
    {
      std::lock_guard lock(persist_->mu);
      persist_->latest = std::string(text);
    }
    // The store may touch the disk: written off the worker, always with the
    // latest text, so that writes finishing out of order keep the newest.
    auto ex = lib::runtime::CurrentExecutor().value_or(Runtime::Default().Next());
    lib::runtime::Spawn(ex, [](std::shared_ptr<Persist> p) -> boost::asio::awaitable<void> {
      auto write = lib::runtime::Offload([p] {
        std::lock_guard lock(p->write_mu);
        std::string text;
        {
          std::lock_guard l(p->mu);
          text = p->latest;
        }
        p->store->Set(p->name, text);
      });
      co_await std::move(write);
    }(persist_));
  }

  std::optional<SubscriptionInfo> Info() const {
    std::lock_guard lock(info_mu_);
    return info_;
  }

 private:
  void SetInfo(SubscriptionInfo info) {
    std::lock_guard lock(info_mu_);
    info_ = info;
  }

  // Connections opened through the provider's earlier proxies (a previous
  // configuration, or before the first load) would keep using them.
  static void CloseConnectionsThrough(const std::string& name) {
    if (auto tunnel = constant::provider::ProviderTunnel()) tunnel->CloseConnectionsThrough(name);
  }

  struct Persist {
    Persist(std::shared_ptr<SubscriptionStore> s, std::string n)
        : store(std::move(s)), name(std::move(n)) {}
    const std::shared_ptr<SubscriptionStore> store;
    const std::string name;
    std::mutex mu;        // guards latest
    std::string latest;   // the newest header text
    std::mutex write_mu;  // one store write at a time
  };

  std::shared_ptr<Persist> persist_;
  std::unique_ptr<ProxyFetcher> fetcher_;
  mutable std::mutex info_mu_;  // held only to copy or replace info_
  std::optional<SubscriptionInfo> info_;
};

ProxySetProvider::ProxySetProvider(std::shared_ptr<Inner> inner)
    : ProxyProviderHandle(std::move(inner)) {}

ProxySetProvider::Inner* ProxySetProvider::inner() const {
  return static_cast<Inner*>(inner_.get());
}

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  return inner()->Info();
}

boost::asio::awaitable<Status> ProxySetProvider::SideUpdate(std::string bytes) {
  auto keep = inner_;
  auto update = inner()->Fetcher().SideUpdate(std::move(bytes));
  co_return co_await std::move(update);
}

std::chrono::system_clock::time_point ProxySetProvider::UpdatedAt() const {
  return inner()->Fetcher().UpdatedAt();
}

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
    std::string name, std::chrono::seconds interval, std::vector<json::object> payload,
    ProxiesParser parser, std::shared_ptr<constant::provider::Vehicle> vehicle,
    std::shared_ptr<HealthCheck> hc, ProxySetDeps deps) {
  if (!deps.make_fetcher) return Fail(Errorf("provider {}: no resource fetcher", name));
  ProxyList initial;
  if (!payload.empty()) {
    auto parsed = parser(detail::PayloadDocument(payload));
    if (!parsed) return Fail(parsed.error());
    initial = std::move(*parsed);
  }
  auto inner = std::make_shared<ProxySetProvider::Inner>(name, std::move(initial), std::move(hc),
                                                         std::move(deps.store));
  // The fetcher's tasks may outlive the provider for a moment after Close;
  // they reach it only through a weak reference.
  std::weak_ptr<ProxySetProvider::Inner> weak = inner;
  auto fetcher = deps.make_fetcher(name, interval, vehicle, std::move(parser),
                                   [weak](ProxyList list) {
                                     if (auto p = weak.lock()) p->Base().SetProxies(std::move(list));
                                   });
  if (!fetcher) return Fail(Errorf("provider {}: no resource fetcher", name));
  inner->SetFetcher(std::move(fetcher));
  if (deps.install_hook) {
    deps.install_hook(vehicle, [weak](std::string_view header) {
      if (auto p = weak.lock()) p->OnHeader(header);
    });
  }
  return std::make_shared<ProxySetProvider>(std::move(inner));
}

}  // namespace tarvok::adapter::provider
