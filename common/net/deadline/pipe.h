// Two connected in-memory stream connections: what one end writes, the other
// end reads. The pipe is synchronous and unbuffered: a write completes only
// when readers of the other end have taken all of its bytes, which pass
// straight from the writer's buffer into the readers' buffers. An empty write
// waits for one read, which then returns 0 bytes.
//
// Errors: operations on an end that was closed fail with ErrClosedPipe();
// reads of an end whose peer closed fail with ErrEOF(); writes fail with
// ErrClosedPipe() once either end is closed; a passed deadline fails with a
// time-out ("read pipe: i/o timeout", "write pipe: i/o timeout"). Closing an
// end wakes every waiting read and write of both ends. A write interrupted by
// a deadline, a close or cancellation fails; readers may already have taken a
// prefix of its bytes.
//
// Any number of tasks may read one end at once (each takes its own pieces);
// writes on one end are serialised, so the chunks of two writes never
// interleave. Ends may be used from different workers.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "common/buf/buffer.h"
#include "common/net/conn.h"

namespace tarvok::common::net::deadline {

// The buffers a reader asks WaitReadBuffer for: data starts after
// front_headroom bytes, rear_headroom bytes stay free behind the room for the
// data, which is mtu bytes (32768 bytes of storage in all when mtu is 0).
struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  size_t mtu = 0;
};

// A stream that hands out what it receives in buffers it makes itself, so a
// copy needs no buffer of its own. Both pipe ends offer it (FindCapability).
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  // Stores the options for later WaitReadBuffer calls. False: the caller may
  // use WaitReadBuffer.
  virtual bool InitializeReadWaiter(ReadWaitOptions options) = 0;
  // Like Read, into a new buffer that the caller owns. When the options leave
  // a buffer no room for data, a non-empty chunk fails with "short buffer"
  // and stays with its writer for the next read.
  virtual boost::asio::awaitable<Result<buf::Buffer>> WaitReadBuffer() = 0;
};

// Both ends report ex as their executor; their operations complete on the
// awaiting coroutine's own executor.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe(boost::asio::any_io_executor ex);

}  // namespace tarvok::common::net::deadline
