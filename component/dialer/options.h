// The per-call option record of the dialer, the Option constructors that
// fill it, and the process-wide settings every dial and packet listen reads.
//
//   auto conn = co_await DialContext(ctx, "tcp", "example.com:443",
//                                    {WithInterface("eth0"), WithPreferIPv6()});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/atomic/typed.h"
#include "common/atomic/value.h"
#include "component/dialer/net_dialer.h"
#include "component/resolver/resolver.h"
#include "lib/netip/netip.h"

namespace tarvok::component::dialer {

// Tells which interface a socket to an address should leave through; the
// TUN inbound installs one while it runs so that the engine's own sockets
// do not loop back into the TUN device.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  // "" when it has none for ip.
  virtual std::string FindInterfaceName(const lib::netip::Addr& ip) = 0;
};

namespace detail {

// One call's settings; copied by value into every strategy and attempt.
struct option {
  std::string interface_name;  // "" = GlobalInterfaceName
  // Bind by choosing the interface's own address as the local address
  // instead of by interface index.
  bool fallback_bind = false;
  bool addr_reuse = false;   // packet sockets only
  int64_t routing_mark = 0;  // 0 = GlobalRoutingMark
  int64_t network = 0;       // 0 both families, 4 IPv4 only, 6 IPv6 only
  int64_t prefer = 0;        // 0 none, 4 IPv4, 6 IPv6
  bool tfo = false;
  bool mp_tcp = false;
  std::shared_ptr<resolver::Resolver> resolver;  // null = ProxyServerHostResolver
  std::shared_ptr<NetDialer> net_dialer;         // null = a new system dialer
};

}  // namespace detail

// Edits an option record; options apply in the order given.
using Option = std::function<void(detail::option&)>;

Option WithInterface(std::string name);
Option WithAddrReuse(bool reuse);
Option WithRoutingMark(int64_t mark);
// true: IPv4 only; false: IPv6 only.
Option WithOnlySingleStack(bool is_ipv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool tfo);
Option WithMPTCP(bool mptcp);
Option WithResolver(std::shared_ptr<resolver::Resolver> r);
Option WithNetDialer(std::shared_ptr<NetDialer> d);
// Replaces the whole record by a copy of opt.
Option WithOption(detail::option opt);

namespace detail {
option ApplyOptions(const std::vector<Option>& options);
}

// Process-wide settings, written by the control surfaces and the TUN inbound
// and read by every dial and packet listen.
// The default outgoing interface; "" for none.
common::atomic::TypedValue<std::string>& GlobalInterfaceName();
// The default routing mark; 0 for none.
common::atomic::Int32& GlobalRoutingMark();
// The mark the TUN inbound's policy routes let around the device, while
// they are up; 0 otherwise. Sockets that no other mark applies to get it, so
// that the engine's own traffic never loops back into the device.
common::atomic::Int32& TunBypassMark();
// The mark a socket gets: explicit, else GlobalRoutingMark, else
// TunBypassMark.
int64_t EffectiveRoutingMark(int64_t explicit_mark);
// The TUN inbound's interface finder while it runs; null otherwise.
common::atomic::TypedValue<std::shared_ptr<InterfaceFinder>>& GlobalInterfaceFinder();

}  // namespace tarvok::component::dialer
