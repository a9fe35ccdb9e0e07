// Wrappers that let a component watch a connection it handed out: the outcome
// of the first write (for connections whose handshake completes with it), and
// the moment of closing. Everything else passes straight through.
#pragma once

#include <functional>
#include <memory>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"

namespace tarvok::common::callback {

// Calls callback once, after the first Write or WriteBuffer has returned,
// with that write's error (empty on success); reads and Close never call it.
// Writes on one connection come from one task at a time, as the relay's do.
// Until that first write the copy routine must write through the wrapper.
std::shared_ptr<net::Conn> NewFirstWriteCallBackConn(std::shared_ptr<net::Conn> conn,
                                                     std::function<void(Error)> callback);

// Runs close_func once, on the first Close, before the wrapped connection is
// closed; a Close that arrives while it runs waits for it. Every Close
// reaches the wrapped connection.
std::shared_ptr<net::Conn> NewCloseCallbackConn(std::shared_ptr<net::Conn> conn,
                                                std::function<void()> close_func);
std::shared_ptr<net::packet::EnhancePacketConn> NewCloseCallbackPacketConn(
    std::shared_ptr<net::PacketConn> conn, std::function<void()> close_func);

}  // namespace tarvok::common::callback
