// How the upstream clients open their connections. The engine's DNS dialer
// (through the rules, a named proxy or an interface) replaces the direct one
// by setting DNSDialerFactoryFunc; until then every connection is direct.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/resolver/resolver.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::constant {
class ProxyAdapter;
}

namespace tarvok::dns {

class DNSDialer {
 public:
  virtual ~DNSDialer() = default;
  // network "udp" or "tcp"; address host:port (IPv6 hosts in brackets). A
  // name is resolved with the dialer's resolver. A "udp" connection carries
  // one datagram per Write and per Read, and reads only datagrams from the
  // target.
  virtual boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::Conn>>>
  DialContext(lib::runtime::Context ctx, std::string network, std::string address) = 0;
  // An unconnected packet connection for datagrams to address (host:port,
  // an IP literal host), as QUIC needs: it writes to and reads from the
  // address given with each datagram.
  virtual boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::PacketConn>>>
  ListenPacket(lib::runtime::Context ctx, std::string network, std::string address) = 0;
};

using DNSDialerFactory = std::function<std::shared_ptr<DNSDialer>(
    std::shared_ptr<component::resolver::Resolver> resolver,
    std::shared_ptr<constant::ProxyAdapter> proxy_adapter, std::string proxy_name)>;

// Connects directly, resolving names with the given resolver (or the system
// one). The adapter and proxy name are not consulted.
std::shared_ptr<DNSDialer> NewDirectDNSDialer(
    std::shared_ptr<component::resolver::Resolver> resolver,
    std::shared_ptr<constant::ProxyAdapter> proxy_adapter, std::string proxy_name);

// The factory the clients call; NewDirectDNSDialer unless replaced. Set it
// before any client is built (it is read without a lock).
extern DNSDialerFactory DNSDialerFactoryFunc;

}  // namespace tarvok::dns
