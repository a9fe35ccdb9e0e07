#include "adapter/outboundgroup/selector.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "constant/metadata.h"
#include "constant/test_url.h"

namespace tarvok::adapter::outboundgroup {

Selector::Selector(const GroupCommonOption& option, std::vector<ProviderPtr> providers)
    : GroupBase(BaseOptionOf(option, constant::AdapterType::kSelector, std::move(providers))),
      disable_udp_(option.DisableUDP),
      test_url_(option.URL),
      hidden_(option.Hidden),
      icon_(option.Icon) {}

std::shared_ptr<Selector> NewSelector(const GroupCommonOption& option,
                                      std::vector<ProviderPtr> providers) {
  return std::make_shared<Selector>(option, std::move(providers));
}

std::string Selector::Selected() const {
  std::lock_guard lock(mu_);
  return selected_;
}

void Selector::ForceSet(std::string name) {
  std::lock_guard lock(mu_);
  selected_ = std::move(name);
}

boost::asio::awaitable<Status> Selector::Set(std::string name) {
  auto members = GetProxies(false);
  for (const auto& p : *members) {
    if (p->Name() == name) {
      ForceSet(std::move(name));
      co_return Status();
    }
  }
  co_return Fail("proxy not exist");
}

ProxyPtr Selector::SelectedProxy(bool touch) const {
  auto members = GetProxies(touch);
  const std::string selected = Selected();
  for (const auto& p : *members) {
    if (p->Name() == selected) return p;
  }
  return members->front();
}

std::string Selector::Now() const { return SelectedProxy(false)->Name(); }

boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Selector::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto member = SelectedProxy(true);
  auto conn = co_await member->DialContext(std::move(ctx), std::move(m));
  if (conn) (*conn)->AppendToChains(*this);
  co_return conn;
}

boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>>
Selector::ListenPacketContext(Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto member = SelectedProxy(true);
  auto pc = co_await member->ListenPacketContext(std::move(ctx), std::move(m));
  if (pc) (*pc)->AppendToChains(*this);
  co_return pc;
}

bool Selector::SupportUDP() const { return !disable_udp_ && SelectedProxy(false)->SupportUDP(); }

bool Selector::IsL3Protocol(const constant::Metadata& m) const {
  return SelectedProxy(false)->IsL3Protocol(m);
}

std::shared_ptr<constant::Proxy> Selector::Unwrap(const constant::Metadata&, bool touch) {
  return SelectedProxy(touch);
}

Result<boost::json::object> Selector::ToJSON() const {
  auto o = GroupBase::ToJSON();
  if (!o) return o;
  boost::json::array all;
  for (const auto& n : Names(*GetProxies(false))) all.emplace_back(n);
  (*o)["all"] = std::move(all);
  (*o)["hidden"] = hidden_;
  (*o)["icon"] = icon_;
  (*o)["now"] = Now();
  (*o)["testUrl"] = test_url_ == constant::DefaultTestURL() ? std::string() : test_url_;
  return o;
}

}  // namespace tarvok::adapter::outboundgroup
