// The classic Shadowsocks server on the engine's cipher core: TCP and, when
// enabled, UDP on one or more addresses. Decrypted streams and datagrams
// start with a SOCKS address; streams go to the shared protocol-server
// handler, datagrams straight to the dispatcher.
//
// A server refuses a connection whose salt it has seen recently (a replay of
// a recorded connection), like one with a wrong key, without a word: it
// reads on for a bounded, random amount and time and then closes. A request
// must arrive whole within 10 seconds. The replay memory of a method and
// password outlives the server, so one re-created with the same keys still
// refuses what was recorded before.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapter/inbound/inbound.h"
#include "constant/dispatch.h"
#include "listener/config/servers.h"
#include "transport/shadowsocks/core/cipher.h"

namespace tarvok::listener::shadowsocks {

class Listener : public constant::MultiAddrListener {
 public:
  // The TCP listeners' addresses in order, then the UDP sockets'.
  std::vector<common::net::Address> AddrList() const override = 0;
  // Closes every socket; the last failure met, else success.
  lib::runtime::Status Close() override = 0;
  std::string Config() const override = 0;
  // Config() with the passwords and keys hidden: the form shown to people.
  virtual std::string RedactedConfig() const = 0;
};

// Fails with the cipher core's error (an unknown method as
// `cipher not supported: "name"`, a key size error) or the first address
// that cannot be opened; nothing stays open then.
lib::runtime::Result<std::shared_ptr<Listener>> New(const config::ShadowsocksServer& config,
                                                    std::shared_ptr<constant::Tunnel> tunnel,
                                                    adapter::inbound::Additions additions);

// Ways to carry the service besides plain TCP and UDP.
struct Carriers {
  using Serve = std::function<boost::asio::awaitable<void>(std::shared_ptr<common::net::Conn>)>;
  // Takes each accepted TCP connection and hands the Shadowsocks stream it
  // carries to serve (a front such as ShadowTLS).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<common::net::Conn>, Serve serve)> front;
  // Serves the streams of KCP sessions on each UDP socket: UDP sockets open
  // whatever the record's udp says, no TCP listener opens and no datagram
  // relay runs.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<common::net::PacketConn>,
                                             std::function<void(std::shared_ptr<common::net::Conn>)>)>
      kcp;
  // The cipher to serve, instead of the one the record's method names
  // (the plain method "none").
  std::shared_ptr<const transport::shadowsocks::core::Cipher> cipher;
};
// New with carriers.
lib::runtime::Result<std::shared_ptr<Listener>> New(const config::ShadowsocksServer& config,
                                                    std::shared_ptr<constant::Tunnel> tunnel,
                                                    adapter::inbound::Additions additions,
                                                    Carriers carriers);

struct SSURL {
  std::string address;
  std::string cipher;
  std::string password;
};
// "ss://method:password@host:port": the user part percent-decoded; without
// one cipher and password are empty.
lib::runtime::Result<SSURL> ParseSSURL(std::string_view text);

}  // namespace tarvok::listener::shadowsocks
