// SOCKS5 handshakes (RFC 1928 with the user name and password method of
// RFC 1929) and reading SOCKS addresses from a stream.
//
// Every read takes exactly the number of bytes named; a short read or a
// connection error ends a handshake with that error and nothing more is
// written. Each handshake message goes out in a single write, so the peer can
// read it with one read. Closing the connection on failure is the caller's
// duty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/auth/auth.h"
#include "transport/socks5/addr.h"

namespace tarvok::transport::socks5 {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;

// "auth failed": one shared value, testable with Is.
const Error& ErrAuthFailed();

// The client's user name and password, each at most 255 bytes (the caller
// keeps to this: each length goes on the wire as one byte). Build it as a
// named variable before the co_await that passes it: g++ 12 destroys an
// aggregate temporary written inside a co_await expression twice.
struct Credentials {
  std::string username;
  std::string password;
};

struct ServerRequest {
  Addr target;       // owned
  uint8_t command = 0;
  std::string user;  // "" when no user name sub-negotiation ran
};

// Serves the greeting, the optional user name sub-negotiation and the
// request of a client whose first byte (the version) has not been read yet.
// Without an authenticator no authentication is asked for, except when the
// client offers only the user name method: then any pair is accepted and its
// user name recorded. CONNECT and UDP ASSOCIATE are answered with success and
// the connection's local address as the bound address (ErrAddressNotSupported
// without a reply when the local address has no SOCKS form); other commands
// fail with ErrCommandNotSupported and no reply.
boost::asio::awaitable<Result<ServerRequest>> ServerHandshake(
    std::shared_ptr<common::net::Conn> conn,
    std::shared_ptr<const component::auth::Authenticator> authenticator);

// Runs the client side on a fresh connection to a SOCKS5 server and returns
// the bound address of the server's reply (owned), once that reply has been
// read in full. The reply code is not examined. Errors: "SOCKS version
// error", ErrAuthFailed() (server wants a user name and none was given),
// "rejected username/password", "SOCKS need auth" (any other method).
boost::asio::awaitable<Result<Addr>> ClientHandshake(std::shared_ptr<common::net::Conn> conn,
                                                      Addr target, uint8_t command,
                                                      std::optional<Credentials> credentials);

// Reads one address into buf, which must hold kMaxAddrLen bytes ("short
// buffer" otherwise); the result is a view into buf. An unknown type fails
// with ErrAddressNotSupported.
boost::asio::awaitable<Result<Addr>> ReadAddr(std::shared_ptr<common::net::Conn> conn,
                                               std::span<uint8_t> buf);
// The same into storage of exactly the address's size, for callers that keep
// the address past the next read.
boost::asio::awaitable<Result<Addr>> ReadAddr0(std::shared_ptr<common::net::Conn> conn);
boost::asio::awaitable<Result<uint8_t>> ReadByte(std::shared_ptr<common::net::Conn> conn);

}  // namespace tarvok::transport::socks5
