// One task's wait for "something changed": woken by any thread, by a deadline
// passing or by the awaiting coroutine's cancellation, whichever is first. A
// Wake that finds nobody waiting is kept for the next Wait, so a waiter that
// checks its condition before waiting never misses a change.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"

namespace tarvok::common::net::deadline::detail {

enum class Wakeup { kWoken, kDeadline, kCanceled };

class Waker {
 public:
  static std::shared_ptr<Waker> Make();
  virtual ~Waker() = default;

  // Thread-safe; never blocks.
  virtual void Wake() = 0;
  // At most one Wait at a time. kNoDeadline waits without a time limit; a
  // deadline already past completes at once (a kept Wake comes first).
  virtual boost::asio::awaitable<Wakeup> Wait(Deadline deadline) = 0;
};

}  // namespace tarvok::common::net::deadline::detail
