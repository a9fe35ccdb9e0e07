// The ShadowTLS server carrier (versions 1, 2 and 3): each accepted TCP
// connection has its TLS handshake relayed to a handshake server (a real
// site); a client that proves a password then carries its data in the
// version's framing, handed to the handler as a plain stream, while every
// other peer talks to the real site for the whole connection. The
// framing's open points are in lib/tls/NOTES.md.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"

namespace tarvok::transport::shadowtls {

// Opens a connection to a handshake server at "host:port".
using HandshakeDialer = std::function<boost::asio::awaitable<
    lib::runtime::Result<std::shared_ptr<common::net::Conn>>>(std::string address)>;

struct HandshakeTarget {
  std::string Server;  // host:port
  HandshakeDialer Dial;
};

// Who may pick the handshake server by the hello's server name: nobody,
// clients that proved a password (version 3 knows it from the hello), or
// anyone.
enum class WildcardSNI { kOff, kAuthed, kAll };

struct ServerUser {
  std::string Name;
  std::string Password;
};

using InnerHandler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<common::net::Conn> inner)>;

struct ServerOption {
  int Version = 0;
  std::string Password;          // tried first when set
  std::vector<ServerUser> Users;  // then these, in order
  HandshakeTarget Handshake;
  // Versions 2 and 3: the handshake server by the hello's server name.
  std::map<std::string, HandshakeTarget> HandshakeForServerName;
  bool StrictMode = false;
  WildcardSNI Wildcard = WildcardSNI::kOff;
};

class Server {
 public:
  // Fails on a version outside 1 to 3 ("unknown protocol version: N"), no
  // password for versions 2 and 3, or no handshake server.
  static lib::runtime::Result<std::shared_ptr<Server>> New(ServerOption option);

  // Serves one accepted connection until it ends: the handshake, then
  // handler with the inner stream, or the relay to the real site. Fails
  // when the handshake server cannot be reached; the connection is closed
  // then.
  boost::asio::awaitable<lib::runtime::Status> NewConnection(
      lib::runtime::Context ctx, std::shared_ptr<common::net::Conn> conn, InnerHandler handler) const;

 private:
  explicit Server(ServerOption option) : option_(std::move(option)) {}
  const HandshakeTarget& Pick(const std::string& name, bool authed, HandshakeTarget* wildcard) const;

  ServerOption option_;
  std::vector<std::string> passwords_;
};

}  // namespace tarvok::transport::shadowtls
