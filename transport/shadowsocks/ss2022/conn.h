// The 2022 codecs over connections: the stream pump of the cipher core and
// a packet connection that drops what does not authenticate.
#pragma once

#include <memory>

#include "common/net/conn.h"
#include "transport/shadowsocks/ss2022/codec.h"

namespace tarvok::transport::shadowsocks::ss2022 {

// A client stream to destination (SOCKS address bytes): the request goes
// out with the first write (a write of nothing sends it padded).
std::shared_ptr<common::net::Conn> NewClientConn(std::shared_ptr<common::net::Conn> conn,
                                                 std::shared_ptr<const Method> method,
                                                 std::vector<uint8_t> destination, Clock clock);
// A server stream: its first read yields the request's SOCKS address and
// initial data; its first write answers that request.
std::shared_ptr<common::net::Conn> NewServerConn(std::shared_ptr<common::net::Conn> conn,
                                                 std::shared_ptr<const ServerConfig> config);
// Client datagrams: a write carries a SOCKS address and payload, a read
// returns one. Packets that fail to open, are stale or replayed are dropped
// and the read goes on.
std::shared_ptr<common::net::PacketConn> NewClientPacketConn(
    std::shared_ptr<common::net::PacketConn> conn, std::shared_ptr<const Method> method,
    Clock clock);

// Server datagrams: a read returns a SOCKS address and payload, a write
// answers into the session the last packet from that address came in. A
// write to an address no session is known for fails.
std::shared_ptr<common::net::PacketConn> NewServerPacketConn(
    std::shared_ptr<common::net::PacketConn> conn, std::shared_ptr<const ServerConfig> config);

}  // namespace tarvok::transport::shadowsocks::ss2022
