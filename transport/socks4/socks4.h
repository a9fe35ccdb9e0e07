// The SOCKS4 and SOCKS4a server handshake over a connection: ServerCodec
// driven by common::net::PumpCodec.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "transport/socks4/codec.h"

namespace tarvok::transport::socks4 {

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
