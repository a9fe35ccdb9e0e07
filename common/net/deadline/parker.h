// A suspension point for one waiting operation that any thread may wake:
// the building block of the in-memory pipe's rendezvous. A Park completes
// when Unpark is called, when the given deadline passes, or when the awaiting
// coroutine is cancelled through its cancellation slot, whichever is first.
// An Unpark that finds no Park pending is kept for the next one.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tarvok::common::net::detail {

enum class WakeReason { kUnparked, kDeadline, kCanceled };

class Parker {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  static std::shared_ptr<Parker> Make();
  virtual ~Parker() = default;

  // Thread-safe; never blocks on the waiter.
  virtual void Unpark() = 0;
  // At most one Park at a time. A zero deadline (Deadline{}) means none; a
  // deadline already past completes at once with kDeadline.
  virtual boost::asio::awaitable<WakeReason> Park(Deadline deadline) = 0;
};

}  // namespace tarvok::common::net::detail
