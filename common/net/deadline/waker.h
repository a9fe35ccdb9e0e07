// A task's wait for "something changed": woken by any thread, by a deadline
// passing or by the awaiting coroutine's cancellation, whichever is first. A
// Wake that finds nobody waiting is kept for the next Wait, so a waiter that
// checks its condition before waiting never misses a change.
//
// Any number of coroutines may wait at once (two reads of one stream, say):
// every Wake completes them all and each re-checks its condition. Where
// several wait, each should note Epoch() before its check and wait with it,
// so a Wake that another waiter took as its kept one is not lost to it.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/net/deadline/wait_list.h"

namespace tarvok::common::net::deadline::detail {

class Waker {
 public:
  static std::shared_ptr<Waker> Make();
  virtual ~Waker() = default;

  // Thread-safe; never blocks.
  virtual void Wake() = 0;
  virtual uint64_t Epoch() const = 0;
  // kNoDeadline waits without a time limit; a deadline already past
  // completes at once (a kept Wake comes first).
  virtual boost::asio::awaitable<Wakeup> Wait(Deadline deadline) = 0;
  // Completes at once when a Wake came since Epoch() returned epoch.
  virtual boost::asio::awaitable<Wakeup> Wait(uint64_t epoch, Deadline deadline) = 0;
};

}  // namespace tarvok::common::net::deadline::detail
