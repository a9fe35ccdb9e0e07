// The VMess client over a stream (lib/vmess holds the protocol itself): a
// TCP stream, a UDP stream to one destination, and XUDP, in which every
// datagram names its own address on one multiplexed stream.
//
// Each opener takes the carrier (TCP, TLS, WebSocket, ...) and the session
// the client made for this connection. Without early the request header is
// written before the opener returns; with early it leaves with the first
// write, in the same write as its payload, for carriers that complete their
// own handshake with that write (WebSocket early data, TCP Fast Open).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/vmess/mux.h"
#include "lib/vmess/vmess.h"

namespace tarvok::transport::vmess {

// A stream that also carries datagrams: the UDP and XUDP openers return
// one, and Packets() is the packet connection over it.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  virtual std::shared_ptr<common::net::PacketConn> Packets() const = 0;
};

// A TCP (or mux) stream. Reads return the response body (the header is
// checked on the first read: "vmess: unexpected response header", ...);
// the server's end chunk reads as EOF. CloseWrite sends the end chunk.
boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConn(
    std::shared_ptr<common::net::Conn> carrier, lib::vmess::ClientSession session, bool early);

// UDP to the session's one destination: the packet connection sends every
// datagram there whatever address a write names (the request fixed it) and
// reports it as the source of every datagram read. A datagram longer than
// the read buffer is cut, the rest dropped.
boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> PacketConn(
    std::shared_ptr<common::net::Conn> carrier, lib::vmess::ClientSession session, bool early,
    common::net::Address destination);

// XUDP over a session of the mux command: the first datagram opens the
// flow with global_id, every one names its destination, and reads report
// the address the server names (the first destination when it names none).
boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> XudpConn(
    std::shared_ptr<common::net::Conn> carrier, lib::vmess::ClientSession session, bool early,
    lib::vmess::mux::GlobalID global_id, common::net::Address destination);

// A destination as the VMess header carries it.
lib::vmess::Address ToVmessAddress(const common::net::Address& a);

}  // namespace tarvok::transport::vmess
