// Learning a network's name servers from its DHCP server: a DHCPDISCOVER
// broadcast on one interface, and option 6 of the offer that answers it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/netip/netip.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::component::dhcp {

// A DHCP client's socket: UDP on 0.0.0.0:68, bound to the interface, with
// address reuse and broadcasts allowed.
boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::PacketConn>>> ListenDHCPClient(
    lib::runtime::Context ctx, std::string iface_name);

// The name servers the DHCP server of iface_name offers, in its order.
// Fails with "DNS option not found" when its offer names none (or the
// socket fails while waiting), with "DHCP not responding" when ctx ends
// first, and with the socket's, the interface look-up's or the send's
// error.
boost::asio::awaitable<lib::runtime::Result<std::vector<lib::netip::Addr>>> ResolveDNSFromDHCP(
    lib::runtime::Context ctx, std::string iface_name);

}  // namespace tarvok::component::dhcp
