// Read deadlines for packet connections without an operating-system socket,
// emulated as for stream connections (conn.h): while a read deadline is set
// the real read runs in a background task, and a datagram that arrives after
// the reader gave up is kept for the next read of any kind (ReadFrom,
// ReadPacket or, on lending connections, WaitReadFrom). A kept datagram
// handed to a smaller buffer is cut and its rest dropped.
#pragma once

#include <memory>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"

namespace tarvok::common::net::deadline {

// A lending connection gives a lending wrapper, any other a plain one.
std::shared_ptr<PacketConn> NewNetPacketConn(std::shared_ptr<PacketConn> pc);
std::shared_ptr<packet::EnhancePacketConn> NewEnhancePacketConn(
    std::shared_ptr<packet::EnhancePacketConn> pc);

}  // namespace tarvok::common::net::deadline
