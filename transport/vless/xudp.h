// XUDP on the client: one UDP flow carried as VMess-multiplexing frames on
// a stream (a VLESS or VMess request with the mux command), every datagram
// naming its own destination, every reply its source; so one stream serves
// all destinations of the flow.
#pragma once

#include <memory>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "lib/vmess/mux.h"

namespace tarvok::transport::vless {

// first is the flow's first destination (reported for replies that name
// none); global_id lets the server keep the flow's mapping across streams
// (all zeros: none). Writes name their own destination (IP or domain); one
// write per datagram. Reads return one datagram each, cut to the buffer; a
// server's End or a malformed frame ends the flow (EOF, or the frame's
// error). One reader and one writer at a time.
std::shared_ptr<common::net::packet::EnhancePacketConn> NewXudpPacketConn(
    std::shared_ptr<common::net::Conn> stream, common::net::Address first,
    lib::vmess::mux::GlobalID global_id);

}  // namespace tarvok::transport::vless
