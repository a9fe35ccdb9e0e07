// One KCP session as a stream connection: the engine of lib/kcp under a
// lock, driven by one task that runs its timers and sends its datagrams on
// the packet connection. The client's session reads its own socket (and
// owns it); a server's sessions get their datagrams from the listener that
// shares one socket among them.
#pragma once

#include <memory>

#include "common/net/conn.h"
#include "lib/kcp/datagram.h"
#include "lib/kcp/kcp.h"

namespace tarvok::transport::kcptun {

using common::net::Address;
using common::net::Conn;
using common::net::PacketConn;

struct SessionOptions {
  uint32_t conv = 0;
  lib::kcp::Settings kcp;  // reserved is set from the link
  bool ack_nodelay = false;
  // Client sessions own their socket, read it themselves and close it with
  // the session.
  bool own_socket = false;
};

class KcpSession : public Conn {
 public:
  static std::shared_ptr<KcpSession> Start(std::shared_ptr<PacketConn> pc, Address remote,
                                           lib::kcp::DatagramLink link, SessionOptions options);
  // One datagram from the remote address (server sessions).
  virtual void Feed(std::span<uint8_t> datagram) = 0;
  // Closed by Close, a dead link or a socket failure.
  virtual bool IsClosed() const = 0;
};

}  // namespace tarvok::transport::kcptun
