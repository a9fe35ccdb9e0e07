// The SOCKS5 client handshake as the "socks5" outbound runs it: under the
// caller's context, and refusing a failure reply. The one place the outbound
// reaches the SOCKS codec's client side.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"
#include "transport/socks5/socks5.h"

namespace tarvok::adapter::outbound::detail {

// Greeting, optional user name and password, the command for target; returns
// the bound address of the reply (owned). A reply code other than 0 fails
// with "SOCKS error: <code>" once the whole reply has been read; the codec's
// own errors pass as they are. While ctx can end, ending it closes conn and
// the handshake fails with ctx's error. conn is never closed otherwise.
boost::asio::awaitable<lib::runtime::Result<transport::socks5::Addr>> Socks5ClientHandshake(
    lib::runtime::Context ctx, std::shared_ptr<common::net::Conn> conn,
    transport::socks5::Addr target, uint8_t command,
    std::optional<transport::socks5::Credentials> user);

}  // namespace tarvok::adapter::outbound::detail
