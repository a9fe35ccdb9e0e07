// The server's side of one authenticated VMess request as a connection:
// reads open the request body, the first write sends the response header,
// writes seal the response body. A UDP request is a packet connection
// whose datagrams all come from and go to its one destination.
#pragma once

#include <memory>
#include <vector>

#include "common/net/conn.h"
#include "lib/vmess/vmess.h"

namespace tarvok::listener::vmess {

// rest: body bytes that arrived with the header.
std::shared_ptr<common::net::Conn> NewServerConn(std::shared_ptr<common::net::Conn> conn,
                                                 lib::vmess::ServerSession session,
                                                 std::vector<uint8_t> rest);
// Replies name their source freely; the client hears them all as coming
// from the request's destination.
std::shared_ptr<common::net::PacketConn> NewServerPacketConn(std::shared_ptr<common::net::Conn> conn,
                                                             lib::vmess::ServerSession session,
                                                             std::vector<uint8_t> rest);

}  // namespace tarvok::listener::vmess
