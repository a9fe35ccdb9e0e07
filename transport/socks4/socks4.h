// The SOCKS4 and SOCKS4a server handshake: reads one CONNECT request,
// checks the user id, writes the 8-byte reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/auth/auth.h"

namespace tarvok::transport::socks4 {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kRequestGranted = 90;
inline constexpr uint8_t kRequestRejected = 93;
// User ids and SOCKS4a host names longer than this fail the handshake.
inline constexpr size_t kMaxFieldLen = 1024;

const lib::runtime::Error& ErrVersionMismatched();
const lib::runtime::Error& ErrCommandNotSupported();
const lib::runtime::Error& ErrRequestRejected();

struct ServerRequest {
  std::string addr;  // host:port ("[v6]:port" never occurs: the host is IPv4 or a name)
  uint8_t command = 0;
  std::string user;
};

// On a rejected user id the reply (93) has been written and the result
// still carries the request, with the error ErrRequestRejected. Closing the
// connection is the caller's in every failure.
struct HandshakeResult {
  ServerRequest request;
  lib::runtime::Error err;
};
boost::asio::awaitable<HandshakeResult> ServerHandshake(
    std::shared_ptr<common::net::Conn> conn,
    std::shared_ptr<const component::auth::Authenticator> authenticator);

}  // namespace tarvok::transport::socks4
