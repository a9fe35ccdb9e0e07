// The copy routine under the relay: moves a source's bytes into a destination
// until the source ends, following the wrapper protocol (conn.h).
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"

namespace tarvok::common::net {

struct CopyResult {
  uint64_t bytes = 0;  // bytes written to the destination
  Error err;           // empty when the source reached a clean end of stream
};

// Copies src into dst. Bytes a wrapper holds (CachedReader) go first;
// wrappers that report themselves replaceable are skipped, and the bytes
// moved past a counting wrapper are reported to it; between two plain TCP
// sockets of one worker the bytes move inside the kernel (splice on Linux).
// Ends with no error at src's clean end of stream, else with the first read
// or write error. A read error before any byte was copied is also reported
// to a HandshakeFailureReporter along src's chain. Neither connection is
// closed here.
boost::asio::awaitable<CopyResult> Copy(std::shared_ptr<Conn> dst, std::shared_ptr<Conn> src);

}  // namespace tarvok::common::net
