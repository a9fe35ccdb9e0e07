// How the engine's own DNS clients reach their name servers: directly, through
// a named proxy, through the rules ("RULES"), or directly over the network
// interface a proxy name names when no proxy has that name. Connections
// through a proxy are logged and listed like dispatched ones, but their bytes
// stay out of the global traffic totals.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "constant/outbound.h"
#include "dns/dialer.h"

namespace tarvok::tunnel {

class DNSDialer final : public dns::DNSDialer {
 public:
  // r resolves the name server's own host name (null: the engine's default);
  // proxy_adapter, when set, is used and nothing else is chosen; proxy_name
  // is a proxy name, "RULES", an interface name, or empty for direct.
  DNSDialer(std::shared_ptr<component::resolver::Resolver> r,
            std::shared_ptr<constant::ProxyAdapter> proxy_adapter, std::string proxy_name)
      : r_(std::move(r)), proxy_adapter_(std::move(proxy_adapter)), proxy_name_(std::move(proxy_name)) {}

  // network "tcp", "tcp4", "tcp6" for a stream; anything else is UDP, and the
  // connection then carries one datagram per Write and per Read. Errors of
  // address parsing, resolution, the rule walk and the dial are returned as
  // they are; an outbound without UDP fails with "proxy adapter [<name>] UDP
  // is not supported".
  boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::Conn>>> DialContext(
      lib::runtime::Context ctx, std::string network, std::string address) override;
  // An unconnected packet connection for datagrams to address (through the
  // chosen outbound when there is one).
  boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::PacketConn>>> ListenPacket(
      lib::runtime::Context ctx, std::string network, std::string address) override;

 private:
  struct Choice;
  boost::asio::awaitable<lib::runtime::Result<Choice>> Choose(std::shared_ptr<constant::Metadata> m);

  std::shared_ptr<component::resolver::Resolver> r_;
  std::shared_ptr<constant::ProxyAdapter> proxy_adapter_;
  std::string proxy_name_;
  // The missing-interface warning is given once per dialer, not per query.
  std::atomic<bool> warned_{false};
};

std::shared_ptr<dns::DNSDialer> NewDNSDialer(std::shared_ptr<component::resolver::Resolver> r,
                                             std::shared_ptr<constant::ProxyAdapter> proxy_adapter,
                                             std::string proxy_name);

// Makes the DNS clients built from now on dial through NewDNSDialer. Called
// once at start, before the first configuration is applied.
void InstallDNSDialer();

}  // namespace tarvok::tunnel
