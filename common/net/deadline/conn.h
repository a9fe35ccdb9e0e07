// Read deadlines for stream connections that cannot enforce one themselves
// (connections that protocols build in user space). While a read deadline is
// set, the real read runs in a background task and the reader waits for its
// result or for the deadline; a result that comes after the reader gave up is
// kept and handed to the next read, so no byte is lost.
//
// Only the read deadline is emulated: SetDeadline, SetWriteDeadline, writes,
// Close and the addresses go to the wrapped connection unchanged. A read
// deadline set while a read without one is blocked in the wrapped connection
// switches the emulation off for good: from then on reads and read deadlines
// go to the wrapped connection. As with every connection, one read at a time.
#pragma once

#include <memory>

#include "common/net/conn.h"

namespace tarvok::common::net::deadline {

// Always wraps; NewDeadlineConn (common/net) skips connections that already
// handle their deadlines.
std::shared_ptr<Conn> NewConn(std::shared_ptr<Conn> c);

}  // namespace tarvok::common::net::deadline
