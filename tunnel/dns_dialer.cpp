/*
 * Opens streams, connected datagram sockets and unconnected packet sockets towards name servers.
 * Both dialing methods build a metadata record from the address, resolve its host where an IP is
 * needed, and ask Choose for an outbound. They then dial directly, or go through that outbound,
 * log the outcome and wrap the connection in a statistics tracker. The one record is shared by all
 * these steps: resolution fills DstIP, the rule walk reads it, and outbound and tracker receive
 * the same pointer. Resolution therefore has to come before Choose when rules decide.
 */
#include "tunnel/dns_dialer.h"

#include "common/net/wrappers.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "constant/metadata.h"
#include "log/log.h"
#include "tunnel/internal.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace tarvok::tunnel {

namespace net = common::net;
using constant::Metadata;
using lib::runtime::Context;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

struct DNSDialer::Choice {
  std::shared_ptr<constant::ProxyAdapter> outbound;  // null: a direct dial
  std::shared_ptr<constant::Rule> rule;
  std::string interface_name;  // bind the direct dial to it when not empty
};

namespace {

// Compared case-sensitively and before the proxy table is searched, so a proxy of this name can't
// be selected by it.
constexpr std::string_view kRules = "RULES";

std::shared_ptr<Metadata> NewRecord(constant::NetWork network) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = network;
  m->Type = constant::Type::kINNER;
  return m;
}

// Fills m's DstIP from its Host when it has none.
boost::asio::awaitable<Status> ResolveDst(Context ctx, std::shared_ptr<Metadata> m,
                                          std::shared_ptr<component::resolver::Resolver> r) {
  // A record that already has an address costs no lookup, so DialContext may call this a second
  // time for the same record.
  if (m->DstIP.IsValid()) co_return Status{};
  auto resolve = component::resolver::ResolveIPWithResolver(std::move(ctx), m->Host, std::move(r));
  auto ip = co_await std::move(resolve);
  if (!ip) co_return Fail(ip.error());
  m->DstIP = *ip;
  co_return Status{};
}

Error UDPNotSupported(const constant::ProxyAdapter& outbound) {
  return Errorf("proxy adapter [{}] UDP is not supported", outbound.Name());
}

std::string UDPTarget(const Metadata& m) {
  return lib::netip::AddrPort(m.DstIP.Unmap(), m.DstPort).String();
}

}  // namespace

// Tries the fixed adapter, the empty name, the rules, the proxy table and last an interface name.
// Success with a null outbound means a direct dial, and interface_name is set only in that case.
// The rule stays null unless the rules were walked.
boost::asio::awaitable<Result<DNSDialer::Choice>> DNSDialer::Choose(std::shared_ptr<Metadata> m) {
  Choice c;
  c.outbound = proxy_adapter_;
  if (c.outbound || proxy_name_.empty()) co_return c;
  if (proxy_name_ == kRules) {
    auto walk = detail::ResolveMetadata(m);
    auto d = co_await std::move(walk);
    if (!d) co_return Fail(d.error());
    c.outbound = d->proxy;
    c.rule = d->rule;
    co_return c;
  }
  // The table is read on each call, so a dialer that outlives a change of proxies picks from the
  // new ones at its next dial.
  auto proxies = Proxies();
  if (auto it = proxies->find(proxy_name_); it != proxies->end()) {
    c.outbound = it->second;
    co_return c;
  }
  // Not a proxy: the name is taken for an interface. When it is none either
  // the configuration most likely misspells a proxy, and every query would
  // fail at the bind with nothing to say why.
  c.interface_name = proxy_name_;
  // The cheap load skips the interface lookup once the warning is out. Relaxed order is enough
  // because the flag publishes no other data.
  if (!warned_.load(std::memory_order_relaxed)) {
    auto iface = component::iface::ResolveInterface(proxy_name_);
    // Only "not found" counts; another lookup error leaves the flag unset, so the next dial checks
    // again. When several dials get here together, the exchange lets just one of them log.
    if (!iface && Is(iface.error(), component::iface::ErrIfaceNotFound()) &&
        !warned_.exchange(true, std::memory_order_relaxed)) {
      log::Warnln("[DNS] name server proxy [{}] names neither a proxy nor a network interface",
                  proxy_name_);
    }
  }
  co_return c;
}

boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> DNSDialer::DialContext(
    Context ctx, std::string network, std::string address) {
  // Starts as TCP and is switched below when network says otherwise, before Choose hands the
  // record to the rules.
  auto m = NewRecord(constant::NetWork::kTCP);
  if (auto st = m->SetRemoteAddress(address); !st) co_return Fail(st.error());
  // A substring test, so "tcp4" and "tcp6" count as streams too.
  const bool tcp = network.find("tcp") != std::string::npos;
  if (!tcp) {
    m->NetWork = constant::NetWork::kUDP;
    // Datagrams need the IP whatever gets chosen, since UDPTarget and UDPAddr are built from the
    // record. ctx is copied here because the dial further down still uses it.
    auto resolve = ResolveDst(ctx, m, r_);
    if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
  } else if (!proxy_adapter_ && proxy_name_ == kRules) {
    // IP rules need the address.
    auto resolve = ResolveDst(ctx, m, r_);
    if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
  }
  auto choose = Choose(m);
  auto choice = co_await std::move(choose);
  if (!choice) co_return Fail(choice.error());
  auto& outbound = choice->outbound;

  std::vector<component::dialer::Option> options;
  if (!choice->interface_name.empty()) options.push_back(component::dialer::WithInterface(choice->interface_name));

  if (tcp) {
    if (!outbound) {
      // The direct stream dial gets the original address, host name included, so the dialer needs
      // r_ to look it up. The direct UDP dial below passes an address that is already resolved.
      options.push_back(component::dialer::WithResolver(r_));
      auto dial = component::dialer::DialContext(std::move(ctx), std::move(network), std::move(address),
                                                 std::move(options));
      auto c = co_await std::move(dial);
      if (!c) co_return Fail(c.error());
      co_return std::move(*c);
    }
    // Such an outbound is given an IP and no name. Host is cleared only after the lookup, which
    // reads it; under "RULES" DstIP is already set and just the clearing has an effect.
    if (outbound->IsL3Protocol(*m)) {
      auto resolve = ResolveDst(ctx, m, r_);
      if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
      m->Host.clear();
    }
    auto dial = outbound->DialContext(std::move(ctx), m);
    auto c = co_await std::move(dial);
    if (!c) {
      detail::LogMetadataErr(*m, choice->rule.get(), *outbound, c.error());
      co_return Fail(c.error());
    }
    // Has to precede the tracker, into which the connection is moved.
    detail::LogMetadata(*m, choice->rule.get(), **c);
    co_return std::shared_ptr<net::Conn>(statistic::NewTCPTracker(
        std::move(*c), statistic::GlobalManager(), m, choice->rule.get(), 0, 0, false));
  }

  if (!outbound) {
    auto dial = component::dialer::DialContext(std::move(ctx), std::move(network), UDPTarget(*m),
                                               std::move(options));
    auto c = co_await std::move(dial);
    if (!c) co_return Fail(c.error());
    co_return std::move(*c);
  }
  // Returned without a log line, before the outbound is asked for anything.
  if (!outbound->SupportUDP()) co_return Fail(UDPNotSupported(*outbound));
  auto listen = outbound->ListenPacketContext(std::move(ctx), m);
  auto pc = co_await std::move(listen);
  if (!pc) {
    detail::LogMetadataErr(*m, choice->rule.get(), *outbound, pc.error());
    co_return Fail(pc.error());
  }
  detail::LogMetadata(*m, choice->rule.get(), **pc);
  auto tracked =
      statistic::NewUDPTracker(std::move(*pc), statistic::GlobalManager(), m, choice->rule.get(), 0, 0, false);
  // Binding to the server's address turns the packet connection into a Conn. The tracker sits
  // beneath the binding, so the datagrams pass through it.
  co_return net::NewBindPacketConn(std::move(tracked), m->UDPAddr());
}

boost::asio::awaitable<Result<std::shared_ptr<net::PacketConn>>> DNSDialer::ListenPacket(
    Context ctx, std::string network, std::string address) {
  auto m = NewRecord(constant::NetWork::kUDP);
  if (auto st = m->SetRemoteAddress(address); !st) co_return Fail(st.error());
  auto resolve = ResolveDst(ctx, m, r_);
  if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
  auto choose = Choose(m);
  auto choice = co_await std::move(choose);
  if (!choice) co_return Fail(choice.error());
  auto& outbound = choice->outbound;

  if (!outbound) {
    std::vector<component::dialer::Option> options;
    if (!choice->interface_name.empty()) {
      options.push_back(component::dialer::WithInterface(choice->interface_name));
    }
    auto d = component::dialer::NewDialer(std::move(options));
    // d lives in this coroutine's frame until the listen has finished, so the pending operation
    // can refer to it.
    auto listen = d.ListenPacket(std::move(ctx), std::move(network), "", m->AddrPort());
    auto pc = co_await std::move(listen);
    if (!pc) co_return Fail(pc.error());
    co_return std::move(*pc);
  }
  if (!outbound->SupportUDP()) co_return Fail(UDPNotSupported(*outbound));
  auto listen = outbound->ListenPacketContext(std::move(ctx), m);
  auto pc = co_await std::move(listen);
  if (!pc) {
    detail::LogMetadataErr(*m, choice->rule.get(), *outbound, pc.error());
    co_return Fail(pc.error());
  }
  detail::LogMetadata(*m, choice->rule.get(), **pc);
  // Not bound to the server's address as in DialContext: the caller names a destination with each
  // datagram.
  co_return std::shared_ptr<net::PacketConn>(
      statistic::NewUDPTracker(std::move(*pc), statistic::GlobalManager(), m, choice->rule.get(), 0, 0, false));
}

std::shared_ptr<dns::DNSDialer> NewDNSDialer(std::shared_ptr<component::resolver::Resolver> r,
                                             std::shared_ptr<constant::ProxyAdapter> proxy_adapter,
                                             std::string proxy_name) {
  return std::make_shared<DNSDialer>(std::move(r), std::move(proxy_adapter), std::move(proxy_name));
}

// A plain assignment that replaces the factory for the whole process.
void InstallDNSDialer() { dns::DNSDialerFactoryFunc = NewDNSDialer; }

}  // namespace tarvok::tunnel
