// Turns an outbound proxy into a dialer, so that connections some other
// component would open directly are opened through that proxy instead: the
// client connections of outbounds that name a dialer proxy, the members of a
// relay group, and components that dial through the SingDialer shape.
//
//   auto d = NewByName("hop", std::make_shared<dialer::Dialer>(dialer::NewDialer()));
//   if (!d) return d.error();                       // "proxyName[hop] not found"
//   auto conn = co_await (*d)->DialContext(ctx, "tcp", "example.com:443");
//
// Connections made here carry a Metadata of inbound type Inner; with
// statistics on they are registered with the statistics like user traffic.
// The dialers hold no mutable state and may be used from any task.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/address.h"
#include "component/slowdown/backoff.h"
#include "constant/outbound.h"

namespace tarvok::component::proxydialer {

using lib::runtime::Context;
using lib::runtime::Result;
using ConnPtr = std::shared_ptr<common::net::Conn>;
using PacketConnPtr = std::shared_ptr<common::net::PacketConn>;

// The networking library's dialer shape. A destination is an IP address or
// a domain name with a port (common::net::Address of kind IP or Domain).
class SingDialer {
 public:
  virtual ~SingDialer() = default;
  virtual boost::asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network,
                                                              common::net::Address dest) = 0;
  virtual boost::asio::awaitable<Result<PacketConnPtr>> ListenPacket(
      Context ctx, common::net::Address dest) = 0;
};

// A dialer through the proxy of that name in the dispatcher's proxy table at
// this moment, with statistics on; it reaches the proxy's server through
// dialer. Fails at once with "proxyName[<name>] not found" (an empty name
// included); a known but unreachable proxy fails at the first dial.
Result<std::shared_ptr<constant::Dialer>> NewByName(std::string name,
                                                    std::shared_ptr<constant::Dialer> dialer);
// A dialer through proxy, which reaches its own server through dialer (with
// its own settings when dialer is an outbound dialer of component/dialer).
std::shared_ptr<constant::Dialer> New(std::shared_ptr<constant::ProxyAdapter> proxy,
                                      std::shared_ptr<constant::Dialer> dialer, bool statistic);
// The same in the SingDialer shape.
std::shared_ptr<SingDialer> NewSingDialer(std::shared_ptr<constant::ProxyAdapter> proxy,
                                          std::shared_ptr<constant::Dialer> dialer,
                                          bool statistic);
// Looks proxy_name up at every dial (so a reloaded table is seen at the next
// one); an empty name dials through dialer directly.
std::shared_ptr<SingDialer> NewByNameSingDialer(std::shared_ptr<constant::Dialer> dialer,
                                                std::string proxy_name);

// A SingDialer whose calls back off after repeated failures: past 10 failures
// in a row each call first waits out the slow-down's delay (a cancelled
// context ends the wait with its error and no dial); a success resets it.
class SlowDownSingDialer final : public SingDialer {
 public:
  SlowDownSingDialer(std::shared_ptr<SingDialer> inner, std::shared_ptr<slowdown::SlowDown> sd)
      : inner_(std::move(inner)), slowdown_(std::move(sd)) {}

  boost::asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network,
                                                      common::net::Address dest) override;
  boost::asio::awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx,
                                                             common::net::Address dest) override;

 private:
  std::shared_ptr<SingDialer> inner_;
  std::shared_ptr<slowdown::SlowDown> slowdown_;
};

}  // namespace tarvok::component::proxydialer
