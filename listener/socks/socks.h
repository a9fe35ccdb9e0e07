// The SOCKS front end: SOCKS4/4a and SOCKS5 on a TCP port, and the UDP relay
// of SOCKS5 UDP ASSOCIATE on a UDP socket of the same address.
//
// The relay serves only clients with a live association: a datagram is
// taken when its sender's IP is the one whose control connection asked for
// UDP ASSOCIATE on this port (and, when the request named a port, that
// port), while that control connection is open. Datagrams carry the user
// of the control connection.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapter/inbound/inbound.h"
#include "listener/http/server.h"

namespace tarvok::listener::socks {

using http::AuthServer;
using http::Listener;

lib::runtime::Result<std::shared_ptr<Listener>> NewWithConfig(
    const AuthServer& server, std::shared_ptr<constant::Tunnel> tunnel,
    adapter::inbound::Additions additions);

// A read deadline the caller set on conn bounds the handshake only: it is
// lifted once the request is in.
boost::asio::awaitable<void> HandleSocks4(std::shared_ptr<common::net::Conn> conn,
                                          std::shared_ptr<constant::Tunnel> tunnel,
                                          std::shared_ptr<component::auth::AuthStore> store,
                                          adapter::inbound::Additions additions);
boost::asio::awaitable<void> HandleSocks5(std::shared_ptr<common::net::Conn> conn,
                                          std::shared_ptr<constant::Tunnel> tunnel,
                                          std::shared_ptr<component::auth::AuthStore> store,
                                          adapter::inbound::Additions additions);

class UDPListener {
 public:
  virtual ~UDPListener() = default;
  virtual std::string Address() const = 0;
  virtual std::string RawAddress() const = 0;
  virtual lib::runtime::Status Close() = 0;
};

// Without additions the relay is a default one ("DEFAULT-SOCKS"), which
// also applies the LAN check to each sender.
lib::runtime::Result<std::shared_ptr<UDPListener>> NewUDP(std::string address,
                                                          std::shared_ptr<constant::Tunnel> tunnel,
                                                          adapter::inbound::Additions additions);

// Live associations on the relay port; for tests and diagnostics.
size_t AssociationCount(uint16_t relay_port);

}  // namespace tarvok::listener::socks
