// Port forwards: every TCP connection or UDP datagram that reaches the
// listen address goes to one fixed target through the dispatcher, with an
// optional proxy it must take. No source check and no authentication.
#pragma once

#include <memory>
#include <string>

#include "adapter/inbound/inbound.h"
#include "listener/http/server.h"
#include "listener/socks/socks.h"

namespace tarvok::listener::tunnel {

class Listener : public http::Listener {
 public:
  virtual const std::string& Target() const = 0;
  virtual const std::string& Proxy() const = 0;
};
class PacketConn : public socks::UDPListener {
 public:
  virtual const std::string& Target() const = 0;
  virtual const std::string& Proxy() const = 0;
};

// Fails with "invalid target address <target>" when target is not
// host:port; the socket is closed again then.
lib::runtime::Result<std::shared_ptr<Listener>> New(std::string address, std::string target,
                                                    std::string proxy,
                                                    std::shared_ptr<constant::Tunnel> tunnel,
                                                    adapter::inbound::Additions additions);
lib::runtime::Result<std::shared_ptr<PacketConn>> NewUDP(std::string address, std::string target,
                                                         std::string proxy,
                                                         std::shared_ptr<constant::Tunnel> tunnel,
                                                         adapter::inbound::Additions additions);

}  // namespace tarvok::listener::tunnel
