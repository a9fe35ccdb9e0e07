#include "adapter/outboundgroup/urltest.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "constant/metadata.h"

namespace tarvok::adapter::outboundgroup {

URLTestOption URLTestWithTolerance(uint16_t tolerance) {
  return [tolerance](URLTestGroup& g) { g.tolerance_ = tolerance; };
}

URLTestGroup::URLTestGroup(const GroupCommonOption& option, std::vector<ProviderPtr> providers)
    : GroupBase(BaseOptionOf(option, constant::AdapterType::kURLTest, std::move(providers))),
      test_url_(option.URL),
      expected_status_(option.ExpectedStatus),
      disable_udp_(option.DisableUDP),
      hidden_(option.Hidden),
      icon_(option.Icon) {}

std::shared_ptr<URLTestGroup> NewURLTest(const GroupCommonOption& option,
                                    std::vector<ProviderPtr> providers,
                                    std::vector<URLTestOption> options) {
  auto g = std::make_shared<URLTestGroup>(option, std::move(providers));
  for (const auto& o : options) o(*g);
  return g;
}

std::string URLTestGroup::Selected() const {
  std::lock_guard lock(selected_mu_);
  return selected_;
}

void URLTestGroup::ForceSet(std::string name) {
  {
    std::lock_guard lock(selected_mu_);
    selected_ = std::move(name);
  }
  DropMemo();
}

boost::asio::awaitable<Status> URLTestGroup::Set(std::string name) {
  auto members = GetProxies(false);
  for (const auto& p : *members) {
    if (p->Name() == name) {
      ForceSet(std::move(name));
      co_return Status();
    }
  }
  co_return Fail("proxy not exist");
}

void URLTestGroup::DropMemo() const {
  std::lock_guard lock(memo_mu_);
  memo_.reset();
}

ProxyPtr URLTestGroup::Compute(bool touch) const {
  auto members = GetProxies(touch);
  const std::string selected = Selected();
  if (!selected.empty()) {
    for (const auto& p : *members) {
      if (p->AliveForTestUrl(test_url_) && p->Name() == selected) {
        fast_node_ = p;
        return p;
      }
    }
  }
  ProxyPtr best = members->front();
  uint16_t best_delay = best->LastDelayForTestUrl(test_url_);
  bool fast_present = false;
  for (size_t i = 1; i < members->size(); ++i) {
    const auto& p = (*members)[i];
    if (fast_node_ && p->Name() == fast_node_->Name()) fast_present = true;
    if (!p->AliveForTestUrl(test_url_)) continue;
    if (uint16_t d = p->LastDelayForTestUrl(test_url_); d < best_delay) {
      best = p;
      best_delay = d;
    }
  }
  // The tolerance is added in 32 bits: a 16-bit sum would wrap for slow or
  // unmeasured members and make the current one look slower than it is.
  if (!fast_node_ || !fast_present || !fast_node_->AliveForTestUrl(test_url_) ||
      uint32_t{fast_node_->LastDelayForTestUrl(test_url_)} > uint32_t{best_delay} + tolerance_) {
    fast_node_ = best;
  }
  return fast_node_;
}

ProxyPtr URLTestGroup::Fast(bool touch) const {
  ProxyPtr result;
  bool shared = false;
  {
    std::lock_guard lock(memo_mu_);
    const auto now = std::chrono::steady_clock::now();
    if (memo_ && now - memo_time_ < kMemo) {
      result = memo_;
      shared = true;
    } else {
      result = Compute(touch);
      memo_ = result;
      memo_time_ = std::chrono::steady_clock::now();
    }
  }
  if (shared && touch) {
    for (const auto& pd : Providers()) pd->Touch();
  }
  return result;
}

std::string URLTestGroup::Now() const { return Fast(false)->Name(); }

boost::asio::awaitable<void> URLTestGroup::CheckAll() {
  DropMemo();
  co_await HealthCheck();
  DropMemo();
}

boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> URLTestGroup::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  std::weak_ptr<GroupBase> weak = shared_from_this();
  CheckFn check = [weak]() -> boost::asio::awaitable<void> {
    if (auto self = std::static_pointer_cast<URLTestGroup>(weak.lock())) co_await self->CheckAll();
  };
  co_return co_await AccountedDial(std::move(ctx), Fast(true), std::move(m), std::move(check));
}

boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>>
URLTestGroup::ListenPacketContext(Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto member = Fast(true);
  auto pc = co_await member->ListenPacketContext(std::move(ctx), std::move(m));
  if (!pc) {
    std::weak_ptr<GroupBase> weak = shared_from_this();
    CheckFn check = [weak]() -> boost::asio::awaitable<void> {
      if (auto self = std::static_pointer_cast<URLTestGroup>(weak.lock())) co_await self->CheckAll();
    };
    OnDialFailed(member->Type(), pc.error(), std::move(check), ex);
    co_return pc;
  }
  (*pc)->AppendToChains(*this);
  co_return pc;
}

bool URLTestGroup::SupportUDP() const { return !disable_udp_ && Fast(false)->SupportUDP(); }

bool URLTestGroup::IsL3Protocol(const constant::Metadata& m) const {
  return Fast(false)->IsL3Protocol(m);
}

std::shared_ptr<constant::Proxy> URLTestGroup::Unwrap(const constant::Metadata&, bool touch) {
  return Fast(touch);
}

boost::asio::awaitable<Result<std::map<std::string, uint16_t>>> URLTestGroup::URLTest(
    Context ctx, std::string, constant::StatusRanges expected) {
  co_return co_await GroupBase::URLTest(std::move(ctx), test_url_, std::move(expected));
}

Result<boost::json::object> URLTestGroup::ToJSON() const {
  auto o = GroupBase::ToJSON();
  if (!o) return o;
  boost::json::array all;
  for (const auto& n : Names(*GetProxies(false))) all.emplace_back(n);
  (*o)["all"] = std::move(all);
  (*o)["expectedStatus"] = expected_status_;
  (*o)["fixed"] = Selected();
  (*o)["hidden"] = hidden_;
  (*o)["icon"] = icon_;
  (*o)["now"] = Now();
  (*o)["testUrl"] = test_url_;
  return o;
}

}  // namespace tarvok::adapter::outboundgroup
