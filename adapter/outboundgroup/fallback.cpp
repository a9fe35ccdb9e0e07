#include "adapter/outboundgroup/fallback.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "constant/metadata.h"

namespace tarvok::adapter::outboundgroup {

Fallback::Fallback(const GroupCommonOption& option, std::vector<ProviderPtr> providers)
    : GroupBase(BaseOptionOf(option, constant::AdapterType::kFallback, std::move(providers))),
      disable_udp_(option.DisableUDP),
      test_url_(option.URL),
      expected_status_(option.ExpectedStatus),
      hidden_(option.Hidden),
      icon_(option.Icon) {}

std::shared_ptr<Fallback> NewFallback(const GroupCommonOption& option,
                                      std::vector<ProviderPtr> providers) {
  return std::make_shared<Fallback>(option, std::move(providers));
}

std::string Fallback::Selected() const {
  std::lock_guard lock(mu_);
  return selected_;
}

void Fallback::ForceSet(std::string name) {
  std::lock_guard lock(mu_);
  selected_ = std::move(name);
}

boost::asio::awaitable<Status> Fallback::Set(std::string name) {
  auto members = GetProxies(false);
  ProxyPtr target;
  for (const auto& p : *members) {
    if (p->Name() == name) {
      target = p;
      break;
    }
  }
  if (!target) co_return Fail("proxy not exist");
  ForceSet(name);
  if (!target->AliveForTestUrl(test_url_)) {
    auto [ctx, cancel] = lib::runtime::WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto expected = common::utils::NewUnsignedRanges<uint16_t>(expected_status_);
    (void)co_await target->URLTest(ctx, test_url_, expected ? *expected : constant::StatusRanges());
    cancel();
  }
  co_return Status();
}

ProxyPtr Fallback::FindAliveProxy(bool touch) const {
  auto members = GetProxies(touch);
  std::lock_guard lock(mu_);
  for (const auto& p : *members) {
    if (selected_.empty()) {
      if (p->AliveForTestUrl(test_url_)) return p;
      continue;
    }
    if (p->Name() != selected_) continue;
    if (p->AliveForTestUrl(test_url_)) return p;
    selected_.clear();
  }
  return members->front();
}

std::string Fallback::Now() const { return FindAliveProxy(false)->Name(); }

boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Fallback::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  std::weak_ptr<GroupBase> weak = shared_from_this();
  CheckFn check = [weak]() -> boost::asio::awaitable<void> {
    if (auto self = std::static_pointer_cast<Fallback>(weak.lock())) co_await self->HealthCheck();
  };
  co_return co_await AccountedDial(std::move(ctx), FindAliveProxy(true), std::move(m),
                                   std::move(check));
}

boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>>
Fallback::ListenPacketContext(Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto pc = co_await FindAliveProxy(true)->ListenPacketContext(std::move(ctx), std::move(m));
  if (pc) (*pc)->AppendToChains(*this);
  co_return pc;
}

bool Fallback::SupportUDP() const {
  return !disable_udp_ && FindAliveProxy(false)->SupportUDP();
}

bool Fallback::IsL3Protocol(const constant::Metadata& m) const {
  return FindAliveProxy(false)->IsL3Protocol(m);
}

std::shared_ptr<constant::Proxy> Fallback::Unwrap(const constant::Metadata&, bool touch) {
  return FindAliveProxy(touch);
}

Result<boost::json::object> Fallback::ToJSON() const {
  auto o = GroupBase::ToJSON();
  if (!o) return o;
  boost::json::array all;
  for (const auto& n : Names(*GetProxies(false))) all.emplace_back(n);
  (*o)["all"] = std::move(all);
  (*o)["expectedStatus"] = expected_status_;
  (*o)["now"] = Now();
  (*o)["fixed"] = Selected();
  (*o)["hidden"] = hidden_;
  (*o)["icon"] = icon_;
  (*o)["testUrl"] = test_url_;
  return o;
}

}  // namespace tarvok::adapter::outboundgroup
