/*
 * Ties a socket to an outgoing interface and gives it a routing mark before it is used. The Bind
 * functions look the interface up at once and chain a step onto the control of a dialer or listen
 * configuration; that step runs later, on the raw socket. The Fallback functions set no socket
 * option and use one of the interface's own addresses as the local address instead. ICMPControl
 * builds the same steps on a scratch dialer each time it runs.
 */
#include "component/dialer/bind.h"

#include "common/net/hostport.h"
#include "component/dialer/options.h"
#include "component/iface/iface.h"

namespace tarvok::component::dialer {

namespace netip = lib::netip;
using common::net::Address;
using lib::runtime::Fail;

namespace detail {

namespace {

// Runs set on the raw socket; the option's error first, then the access's.
Status OnSocket(common::net::RawConn& raw, const std::function<Status(int)>& set) {
  // Stays a success when Control fails before calling set, so the error of Control is then the one
  // returned.
  Status inner;
  auto outer = raw.Control([&](int fd) { inner = set(fd); });
  if (!inner) return inner;
  return outer;
}

}  // namespace

ControlFn BindControl(int64_t ifindex, bool listening) {
  return [ifindex, listening](const Context&, std::string_view, std::string_view address,
                              common::net::RawConn& raw) -> Status {
    if (auto ap = netip::ParseAddrPort(address)) {
      const netip::Addr& a = ap->Addr();
      if (!a.IsGlobalUnicast() && !(listening && a.IsUnspecified())) return {};
    }
    return OnSocket(raw, [ifindex](int fd) { return SetBoundInterface(fd, ifindex); });
  };
}

ControlFn MarkControl(int64_t mark) {
  return [mark](const Context&, std::string_view, std::string_view,
                common::net::RawConn& raw) -> Status {
    return OnSocket(raw, [mark](int fd) { return SetRoutingMark(fd, mark); });
  };
}

Status BindIfaceToDialer(std::string_view name, SystemDialer& d) {
  auto iface = iface::ResolveInterface(name);
  if (!iface) return Fail(iface.error());
  // Comes after the look-up, so an unknown name leaves the dialer's own control in place.
  d.control = ChainControl(std::move(d.control), BindControl(iface->Index, false));
  return {};
}

Status BindIfaceToListenConfig(std::string_view name, ListenConfig& lc) {
  auto iface = iface::ResolveInterface(name);
  if (!iface) return Fail(iface.error());
  lc.control = ChainControl(std::move(lc.control), BindControl(iface->Index, true));
  return {};
}

Status FallbackBindIfaceToDialer(std::string_view name, SystemDialer& d,
                                 std::string_view network, const netip::Addr& destination) {
  if (!destination.IsGlobalUnicast()) return {};
  // Without an IP local address there is no port to keep, and 0 lets the system choose.
  const uint16_t port = d.local_addr.IsIP() ? d.local_addr.Port() : 0;
  auto local = LookupLocalAddrFromIfaceName(name, network, destination, port);
  if (!local) return Fail(local.error());
  d.local_addr = *local;
  return {};
}

Result<std::string> FallbackBindIfaceToListenConfig(std::string_view name,
                                                    std::string_view network,
                                                    std::string_view address) {
  uint16_t port = 0;
  if (auto hp = common::net::SplitHostPort(address)) {
    if (auto p = common::net::ParsePort(hp->port)) port = *p;
  }
  auto local = LookupLocalAddrFromIfaceName(name, network, netip::Addr(), port);
  if (!local) return Fail(local.error());
  return local->String();
}

void BindMarkToDialer(int64_t mark, SystemDialer& d) {
  d.control = ChainControl(std::move(d.control), MarkControl(mark));
}

void BindMarkToListenConfig(int64_t mark, ListenConfig& lc) {
  lc.control = ChainControl(std::move(lc.control), MarkControl(mark));
}

}  // namespace detail

Result<Address> LookupLocalAddrFromIfaceName(std::string_view name, std::string_view network,
                                             const netip::Addr& destination, uint16_t port) {
  auto iface = iface::ResolveInterface(name);
  if (!iface) return Fail(iface.error());
  const netip::Addr dst = destination.Unmap();
  Result<netip::Prefix> picked;
  if (network == "tcp4" || network == "udp4") {
    picked = iface->PickIPv4Addr(dst);
  } else if (network == "tcp6" || network == "udp6") {
    picked = iface->PickIPv6Addr(dst);
  } else if (dst.Is6()) {
    picked = iface->PickIPv6Addr(dst);
  } else {
    picked = iface->PickIPv4Addr(dst);
  }
  if (!picked) return Fail(picked.error());
  // The network's prefix is examined after the pick: "ip4" can find an address and still fail
  // below.
  if (network.starts_with("tcp")) return Address::IP("tcp", picked->Addr(), port);
  if (network.starts_with("udp")) return Address::IP("udp", picked->Addr(), port);
  return Fail(iface::ErrAddrNotFound());
}

ControlFn ICMPControl(const netip::Addr& destination) {
  // Copies destination because the step runs after ICMPControl has returned. The global name,
  // finder and mark are read at each run, so a change applies to the next socket.
  return [destination](const Context& ctx, std::string_view network, std::string_view address,
                       common::net::RawConn& raw) -> Status {
    std::string name = GlobalInterfaceName().Load();
    if (name.empty()) {
      if (auto finder = GlobalInterfaceFinder().Load()) name = finder->FindInterfaceName(destination);
    }
    // Never dials; it only collects the bind and mark steps. With neither a name nor a mark its
    // control stays empty and the socket is left untouched.
    SystemDialer scratch;
    if (!name.empty()) {
      if (auto st = detail::BindIfaceToDialer(name, scratch); !st) return st;
    }
    if (int64_t mark = EffectiveRoutingMark(0); mark != 0) detail::BindMarkToDialer(mark, scratch);
    if (!scratch.control) return {};
    return scratch.control(ctx, network, address, raw);
  };
}

}  // namespace tarvok::component::dialer
