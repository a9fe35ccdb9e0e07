/*
 * Forwards dials, packet connections and queries to the member that Pick returns, so one choice
 * governs them all. Dials pick with touch and plain queries without it. Failed dials go into the
 * failure count of GroupBase when the kind asks for that, along with a callback that runs the
 * kind's own Check. The fix is shared state, read and written under fix_mu_.
 */
#include "adapter/outboundgroup/choice.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "constant/metadata.h"

namespace tarvok::adapter::outboundgroup {

ChoiceGroup::ChoiceGroup(const GroupCommonOption& option, constant::AdapterType type,
                         std::vector<ProviderPtr> providers, std::string fixed)
    : GroupBase(BaseOptionOf(option, type, std::move(providers))),
      fixed_(std::move(fixed)),
      disable_udp_(option.DisableUDP),
      test_url_(option.URL),
      expected_status_(option.ExpectedStatus),
      hidden_(option.Hidden),
      icon_(option.Icon) {}

std::string ChoiceGroup::Fixed() const {
  std::lock_guard lock(fix_mu_);
  return fixed_;
}

void ChoiceGroup::ForceSet(std::string name) {
  std::lock_guard lock(fix_mu_);
  fixed_ = std::move(name);
}

ProxyPtr ChoiceGroup::MemberNamed(const std::string& name) const {
  for (const auto& p : *GetProxies(false)) {
    if (p->Name() == name) return p;
  }
  return nullptr;
}

boost::asio::awaitable<Status> ChoiceGroup::Set(std::string name) {
  // The name is looked up in the filtered list as it is now; ForceSet alone stores a name without
  // this test.
  if (!MemberNamed(name)) co_return Fail("proxy not exist");
  ForceSet(std::move(name));
  co_return Status();
}

CheckFn ChoiceGroup::CheckThis() {
  // A weak pointer, so a stored callback does not keep the group alive.
  std::weak_ptr<GroupBase> weak = shared_from_this();
  return [weak] { return RunCheck(weak); };
}

boost::asio::awaitable<void> ChoiceGroup::RunCheck(std::weak_ptr<GroupBase> weak) {
  // Held in the coroutine frame, self keeps the group alive until its check has ended.
  auto self = std::static_pointer_cast<ChoiceGroup>(weak.lock());
  if (!self) co_return;
  auto checking = self->Check();
  co_await std::move(checking);
}

std::string ChoiceGroup::Now() const { return Pick(false)->Name(); }

boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> ChoiceGroup::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto member = Pick(true);
  if (CountsFailures()) {
    // AccountedDial appends this group to the chain itself; doing it here too would list the group
    // twice.
    auto accounted = AccountedDial(std::move(ctx), member, std::move(m), CheckThis());
    auto conn = co_await std::move(accounted);
    co_return conn;
  }
  auto dialing = member->DialContext(std::move(ctx), std::move(m));
  auto conn = co_await std::move(dialing);
  if (conn) (*conn)->AppendToChains(*this);
  co_return conn;
}

boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>>
ChoiceGroup::ListenPacketContext(Context ctx, std::shared_ptr<constant::Metadata> m) {
  // OnDialFailed is a plain function and cannot await the executor, so it is fetched here.
  auto ex = co_await boost::asio::this_coro::executor;
  auto member = Pick(true);
  auto listening = member->ListenPacketContext(std::move(ctx), std::move(m));
  auto pc = co_await std::move(listening);
  if (!pc) {
    if (CountsUDPFailures()) OnDialFailed(member->Type(), pc.error(), CheckThis(), ex);
    co_return pc;
  }
  (*pc)->AppendToChains(*this);
  co_return pc;
}

bool ChoiceGroup::SupportUDP() const { return !disable_udp_ && Pick(false)->SupportUDP(); }

bool ChoiceGroup::IsL3Protocol(const constant::Metadata& m) const {
  return Pick(false)->IsL3Protocol(m);
}

std::shared_ptr<constant::Proxy> ChoiceGroup::Unwrap(const constant::Metadata&, bool touch) {
  return Pick(touch);
}

Result<boost::json::object> ChoiceGroup::CommonJSON() const {
  auto o = GroupBase::ToJSON();
  if (!o) return o;
  (*o)["hidden"] = hidden_;
  (*o)["icon"] = icon_;
  (*o)["now"] = Now();
  return o;
}

Result<boost::json::object> ChoiceGroup::ToJSON() const {
  // This comes before Fixed on purpose of order: Now calls Pick, and a Pick that drops a dead fix,
  // as Fallback's does, has then cleared it before "fixed" is read.
  auto o = CommonJSON();
  if (!o) return o;
  (*o)["expectedStatus"] = expected_status_;
  (*o)["fixed"] = Fixed();
  (*o)["testUrl"] = test_url_;
  return o;
}

}  // namespace tarvok::adapter::outboundgroup
