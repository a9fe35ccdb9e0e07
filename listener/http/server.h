// The accept side shared by the HTTP, SOCKS and mixed front ends: the listen
// socket, the LAN check and the skip-auth list on accept, one task per
// connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapter/inbound/inbound.h"
#include "common/net/tcp.h"
#include "component/auth/auth.h"
#include "constant/dispatch.h"
#include "listener/config/auth_server.h"

namespace tarvok::listener::http {

using config::AuthServer;

using ConnHandler = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<common::net::Conn>, std::shared_ptr<constant::Tunnel>,
    std::shared_ptr<component::auth::AuthStore>, adapter::inbound::Additions)>;

class Listener {
 public:
  virtual ~Listener() = default;
  // The bound address ("127.0.0.1:7890").
  virtual std::string Address() const = 0;
  // The configured listen address text.
  virtual std::string RawAddress() const = 0;
  // Stops accepting; accepted connections go on.
  virtual lib::runtime::Status Close() = 0;
  // False once the accept loop has ended after Close (the socket is released
  // and the loop touches nothing any more).
  virtual bool Serving() const { return false; }
};

// Listens on server.Listen and runs handler for every accepted connection.
// Without additions the listener is a default one, named default_name with
// empty special rules.
lib::runtime::Result<std::shared_ptr<Listener>> Serve(const AuthServer& server,
                                                      std::shared_ptr<constant::Tunnel> tunnel,
                                                      adapter::inbound::Additions additions,
                                                      std::string default_name,
                                                      ConnHandler handler);

// The HTTP front end.
lib::runtime::Result<std::shared_ptr<Listener>> NewWithConfig(
    const AuthServer& server, std::shared_ptr<constant::Tunnel> tunnel,
    adapter::inbound::Additions additions);

// Serves HTTP proxy requests on conn until it is finished. A read deadline
// the caller set on conn bounds the first request head only.
boost::asio::awaitable<void> HandleConn(std::shared_ptr<common::net::Conn> conn,
                                        std::shared_ptr<constant::Tunnel> tunnel,
                                        std::shared_ptr<component::auth::AuthStore> store,
                                        adapter::inbound::Additions additions);

}  // namespace tarvok::listener::http
