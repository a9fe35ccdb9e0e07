// SOCKS5 handshakes over a connection (ServerCodec and ClientCodec driven by
// common::net::PumpCodec) and reading SOCKS addresses from a stream.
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
#include "transport/socks5/codec.h"

namespace tarvok::transport::socks5 {

// ServerCodec over conn, with the connection's local address as the bound
// address.
boost::asio::awaitable<Result<ServerRequest>> ServerHandshake(
    std::shared_ptr<common::net::Conn> conn,
    std::shared_ptr<const component::auth::Authenticator> authenticator);

// Runs the client side on a fresh connection to a SOCKS5 server and returns
// the bound address of the server's reply (owned), once that reply has been
// read in full. The reply code is not examined. Errors: a user name or
// password over 255 bytes (nothing is written), "SOCKS version error", ErrAuthFailed() (server wants a user name and none was given),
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
boost::asio::awaitable<Result<Addr>> ReadOwnedAddr(std::shared_ptr<common::net::Conn> conn);
boost::asio::awaitable<Result<uint8_t>> ReadByte(std::shared_ptr<common::net::Conn> conn);

}  // namespace tarvok::transport::socks5
