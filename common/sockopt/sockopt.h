// Letting several sockets share one local address and port: the outbound
// dialer applies it to packet sockets before they are bound, and the UDP
// inbound listeners and the DNS server right after opening theirs.
#pragma once

#include <string>

#include "common/net/conn.h"
#include "common/net/rawconn.h"
#include "lib/runtime/error.h"

namespace tarvok::common::sockopt {

// Sets address and port reuse on the socket under pc. A connection that
// cannot hand out its socket (not a RawConnAccessor itself) is left alone
// with success. Only reports errors: the connection is never closed or
// otherwise changed, and callers keep using it (logging ReuseWarning).
lib::runtime::Status UDPReuseaddr(net::PacketConn& pc);

// Sets SO_REUSEADDR and then SO_REUSEPORT on the handle's socket, trying the
// second even when the first failed, and returns the first error; when both
// succeed, the error of the handle's own run (a closed socket).
lib::runtime::Status RawConnReuseaddr(net::RawConn& raw);

// The warning callers log when UDPReuseaddr fails:
// "Failed to Reuse UDP Address: <error>".
std::string ReuseWarning(const lib::runtime::Error& err);

}  // namespace tarvok::common::sockopt
