// Datagram I/O that never waits, straight on the system socket under a UDP
// connection, for the DNS server's read loop. Under load most queries are
// already queued when the loop comes back for the next one; taking and
// answering those without the connection's awaitable operations (each a
// posted completion with its cancellation and deadline bookkeeping) saves a
// good part of what a cached answer costs. Internal to dns/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "common/net/conn.h"
#include "common/net/rawconn.h"

namespace tarvok::dns::detail {

using Peer = boost::asio::ip::udp::endpoint;

class NoWaitSocket {
 public:
  // pc must outlive this. A connection without a system socket leaves every
  // call below answering "would wait".
  explicit NoWaitSocket(common::net::PacketConn& pc);

  // One queued datagram into buf (cut to its size) with its sender in from;
  // nullopt when none is queued, on an error, and once the socket is closed,
  // so that the caller's awaited read reports those. Deadlines set on the
  // connection do not apply here.
  std::optional<size_t> Receive(std::span<std::byte> buf, Peer& from);

  // Sends bytes to `to` at once; false when the socket would have to wait or
  // refuses (the caller then sends through the connection, which waits or
  // reports the error).
  bool Send(std::span<const uint8_t> bytes, const Peer& to);

 private:
  common::net::RawConn* raw_ = nullptr;
};

}  // namespace tarvok::dns::detail
