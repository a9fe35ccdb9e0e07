// Binding sockets to an outgoing interface and giving them a routing mark:
// the control steps the per-address dial and the packet listen add, and the
// fall-back binding through an interface's own address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/net/address.h"
#include "component/dialer/net_dialer.h"
#include "lib/netip/netip.h"

namespace tarvok::component::dialer {

// The interface's address to use as the local address of a socket of
// network towards destination (invalid for none), with port: TCP for "tcp*"
// networks, UDP for "udp*"; "addr not found" when the interface has no
// address of the wanted family, "interface not found" for an unknown name.
Result<common::net::Address> LookupLocalAddrFromIfaceName(std::string_view name,
                                                          std::string_view network,
                                                          const lib::netip::Addr& destination,
                                                          uint16_t port);

// The control step for the TUN inbound's ICMP sockets to destination: bound
// to GlobalInterfaceName (else the interface finder's answer) and given
// GlobalRoutingMark.
ControlFn ICMPControl(const lib::netip::Addr& destination);

namespace detail {

// Binds the socket to the interface of index ifindex, unless its address
// parses as IP and port and is not global unicast (loopback, link-local,
// multicast, broadcast or unspecified: those destinations stay reachable
// only unbound). A listening socket is bound also on an unspecified (any)
// local address.
ControlFn BindControl(int64_t ifindex, bool listening);
// Gives the socket the routing mark.
ControlFn MarkControl(int64_t mark);

// Adds BindControl for the named interface after the dialer's own control
// step. Fails with the interface look-up's error.
Status BindIfaceToDialer(std::string_view name, SystemDialer& d);
// The same for a listen configuration.
Status BindIfaceToListenConfig(std::string_view name, ListenConfig& lc);
// Binds by local address instead: for a global unicast destination, the
// dialer's local address becomes the interface's address (keeping the
// local port).
Status FallbackBindIfaceToDialer(std::string_view name, SystemDialer& d,
                                 std::string_view network, const lib::netip::Addr& destination);
// Gives the listen address text to use instead of address.
Result<std::string> FallbackBindIfaceToListenConfig(std::string_view name,
                                                    std::string_view network,
                                                    std::string_view address);
void BindMarkToDialer(int64_t mark, SystemDialer& d);
void BindMarkToListenConfig(int64_t mark, ListenConfig& lc);

// Platform socket options (bind_linux.cpp).
Status SetBoundInterface(int fd, int64_t ifindex);
Status SetRoutingMark(int fd, int64_t mark);

}  // namespace detail

}  // namespace tarvok::component::dialer
