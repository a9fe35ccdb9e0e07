/*
 * Sends a connection through all members of a group in turn. Each operation first has Proxies
 * flatten the members into a path, then acts on its real hops: none means a direct connection, one
 * is dialed as it is, and more are stacked so that the last hop is reached through those before
 * it. The dial methods pass touch as true, the queries as false.
 */
#include "adapter/outboundgroup/relay.h"

#include <boost/json/object.hpp>

#include "adapter/outbound/builtin.h"
#include "component/dialer/dialer.h"
#include "component/proxydialer/proxydialer.h"
#include "constant/metadata.h"
#include "log/log.h"

namespace tarvok::adapter::outboundgroup {

using constant::AdapterType;

namespace {
// Only the name, the type and the providers: a relay has no filters, no
// time-out and no failure accounting.
GroupBaseOption RelayBaseOption(const GroupCommonOption& option,
                                std::vector<ProviderPtr> providers) {
  GroupBaseOption o;
  o.Name = option.Name;
  o.Type = AdapterType::kRelay;
  o.Providers = std::move(providers);
  return o;
}
}  // namespace

Relay::Relay(const GroupCommonOption& option, std::vector<ProviderPtr> providers)
    : GroupBase(RelayBaseOption(option, std::move(providers))),
      hidden_(option.Hidden),
      icon_(option.Icon) {}

std::shared_ptr<Relay> NewRelay(const GroupCommonOption& option,
                                std::vector<ProviderPtr> providers) {
  log::Warnln("The group [{}] with relay type is deprecated, please using dialer-proxy instead",
              option.Name);
  return std::make_shared<Relay>(option, std::move(providers));
}

// The chain keeps every member and each layer it unwraps to, for MarkChain; hops keeps only the
// innermost proxy of each member, for dialing. Null metadata is replaced by an empty one, because
// Unwrap needs a reference.
Relay::Path Relay::Proxies(const constant::Metadata* m, bool touch) const {
  static const constant::Metadata kNone;
  const constant::Metadata& md = m ? *m : kNone;
  Path path;
  const MembersPtr members = GetProxies(touch);
  for (const auto& member : *members) {
    path.chain.push_back(member);
    ProxyPtr hop = member;
    while (auto inner = hop->Unwrap(md, touch)) {
      path.chain.push_back(inner);
      hop = std::move(inner);
    }
    // Direct and compatible proxies add no hop, so a relay made only of these has empty hops but a
    // filled chain.
    if (hop->Type() != AdapterType::kDirect && hop->Type() != AdapterType::kCompatible) {
      path.hops.push_back(std::move(hop));
    }
  }
  return path;
}

namespace {

template <typename ConnT>
void MarkChain(ConnT& conn, const Relay::Path& path, const constant::ProxyAdapter& relay) {
  // Starts one before the last entry and goes backwards: a chain A, B, C appends B, A and then the
  // relay. The chain must not be empty, or size() - 1 would wrap; both callers have at least two
  // hops by then.
  for (size_t i = path.chain.size() - 1; i-- > 0;) conn.AppendToChains(*path.chain[i]);
  conn.AppendToChains(relay);
}

// For hops A, B, C the result dials B through A, starting from a plain dialer. C is left out
// because the caller dials with it.
std::shared_ptr<constant::Dialer> DialerThrough(const std::vector<ProxyPtr>& hops) {
  std::shared_ptr<constant::Dialer> d =
      std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer());
  for (size_t i = 0; i + 1 < hops.size(); ++i) {
    d = component::proxydialer::New(hops[i], std::move(d), false);
  }
  return d;
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Relay::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  // The path lives in the coroutine frame, so its pointers keep the hops alive until the dial
  // ends.
  Path path = Proxies(m.get(), true);
  if (path.hops.empty()) {
    auto direct = outbound::NewDirect();
    auto dialing = direct->DialContext(ctx, m);
    co_return co_await std::move(dialing);
  }
  if (path.hops.size() == 1) {
    auto dialing = path.hops.front()->DialContext(ctx, m);
    co_return co_await std::move(dialing);
  }
  auto dialing = path.hops.back()->DialContextWithDialer(ctx, DialerThrough(path.hops), m);
  auto conn = co_await std::move(dialing);
  if (!conn) co_return conn;
  MarkChain(**conn, path, *this);
  co_return conn;
}

boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Relay::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  Path path = Proxies(m.get(), true);
  if (path.hops.empty()) {
    auto direct = outbound::NewDirect();
    auto listening = direct->ListenPacketContext(ctx, m);
    co_return co_await std::move(listening);
  }
  if (path.hops.size() == 1) {
    auto listening = path.hops.front()->ListenPacketContext(ctx, m);
    co_return co_await std::move(listening);
  }
  auto listening = path.hops.back()->ListenPacketWithDialer(ctx, DialerThrough(path.hops), m);
  auto pc = co_await std::move(listening);

  if (!pc) co_return pc;
  MarkChain(**pc, path, *this);
  co_return pc;
}

bool Relay::SupportUDP() const {
  Path path = Proxies(nullptr, false);
  // Goes from the last hop to the first. A hop with UDP over TCP settles it, since the hops before
  // it then carry only a stream; any other hop must be able to send UDP through a dialer. With no
  // hops the answer is true.
  for (size_t i = path.hops.size(); i-- > 0;) {
    const auto& hop = path.hops[i];
    if (!hop->SupportUDP()) return false;
    if (hop->SupportUOT()) return true;
    auto nw = hop->SupportWithDialer();
    if (nw != constant::NetWork::kUDP && nw != constant::NetWork::kAllNet) return false;
  }
  return true;
}

// The address of the last real hop, or empty when every member resolves to direct or compatible.
std::string Relay::Addr() const {
  Path path = Proxies(nullptr, false);
  return path.hops.empty() ? std::string() : path.hops.back()->Addr();
}

// Adds two display options to the base object; a base error is returned unchanged.
Result<boost::json::object> Relay::ToJSON() const {
  auto o = GroupBase::ToJSON();
  if (!o) return o;
  (*o)["hidden"] = hidden_;
  (*o)["icon"] = icon_;
  return o;
}

}  // namespace tarvok::adapter::outboundgroup
