// A capability of connections that can wait for input without a buffer.
// Apart from conn.h, which nearly every file includes: only the copy routine,
// the socket connections and the wrappers that pass the wait on need it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"

namespace tarvok::common::net {

// A connection that can wait for input without being given a buffer, so a
// reader that waits holds no memory for bytes that have not come. Asked of a
// connection itself, never found along a chain: a wrapper in between may hold
// bytes of its own.
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  // Completes when input has arrived, the stream has ended or reading has
  // failed; a Read after it may still wait when what came is not whole (a
  // decoder's partial record). Fails with the error a Read would report at
  // that point (a passed deadline, Close, cancellation), never with end of
  // stream: the Read that follows reports that.
  virtual boost::asio::awaitable<Status> WaitRead() = 0;
  // Whether a Read now would find input (bytes or an outcome) without
  // waiting for the peer. Cheap and never blocking; false when it cannot
  // tell, which costs at most a wait that completes at once.
  virtual bool InputAtHand() { return false; }
};

// A writer that keeps memory from one write to the next while a stream is
// busy, and can let it go when the direction feeding it is about to idle.
class IdleTrimmer {
 public:
  virtual ~IdleTrimmer() = default;
  virtual void TrimIdle() = 0;
};

}  // namespace tarvok::common::net
