// Where the Vision flow and the VLESS encryption plug into VLESS: the
// client and the server call these, and the layers' own modules answer
// them. Until a layer is built in, asking for it fails with "... is not
// supported in this build".
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "transport/vless/vless.h"

namespace tarvok::transport::vless {

// The Vision flow on a VLESS stream, at either end: vless is the client
// stream or the server's reply stream, carrier the connection under VLESS
// whose TLS or encryption layer Vision works through, user the request's
// UUID.
Result<std::shared_ptr<common::net::Conn>> NewVisionConn(std::shared_ptr<common::net::Conn> vless,
                                                         std::shared_ptr<common::net::Conn> carrier,
                                                         const UUID& user);

// The client side of the VLESS encryption ("encryption" of an outbound).
class ClientEncryption {
 public:
  virtual ~ClientEncryption() = default;
  // Runs the handshake on conn; the encrypted connection, or the error
  // (conn is not closed then).
  virtual boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Handshake(
      std::shared_ptr<common::net::Conn> conn) const = 0;
};
// Null for "" and "none".
Result<std::shared_ptr<const ClientEncryption>> NewClientEncryption(std::string_view setting);

// The server side ("decryption" of an inbound); lives until Close.
class ServerDecryption {
 public:
  virtual ~ServerDecryption() = default;
  // Runs the handshake on an accepted connection; a failed one has sent
  // what the protocol sends and is the caller's to close.
  virtual boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Handshake(
      std::shared_ptr<common::net::Conn> conn) = 0;
  virtual void Close() = 0;
};
// Null for "".
Result<std::shared_ptr<ServerDecryption>> NewServerDecryption(std::string_view setting);

}  // namespace tarvok::transport::vless
