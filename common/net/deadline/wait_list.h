// Any number of coroutines waiting on one condition ("data came", "the
// handshake is done", "a stream was opened").
//
// A waiter notes Epoch() before it checks its condition; Wait(epoch) then
// completes at once when a Wake came in between, so no change is ever missed.
// Every Wake completes every waiter (each re-checks; one that finds the item
// taken waits again), in the order they started waiting. A deadline or the
// awaiting coroutine's cancellation ends that one waiter only. Epoch, Wake
// and Wait may be called from any thread; a waiter completes on the awaiting
// coroutine's executor.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"

namespace tarvok::common::net::deadline::detail {

enum class Wakeup { kWoken, kDeadline, kCanceled };

class WaitList : public std::enable_shared_from_this<WaitList> {
 public:
  static std::shared_ptr<WaitList> Make();

  uint64_t Epoch() const;
  void Wake();
  // kNoDeadline waits without a time limit; a deadline already past
  // completes at once (a Wake since epoch comes first).
  boost::asio::awaitable<Wakeup> Wait(uint64_t epoch, Deadline deadline);

  struct Waiter;

 private:
  WaitList() = default;
  void Add(const std::shared_ptr<Waiter>& w, uint64_t epoch, Deadline deadline);
  void Complete(const std::shared_ptr<Waiter>& w, Wakeup r);
  void Post(const std::shared_ptr<Waiter>& w, Wakeup r);

  mutable std::mutex mu_;
  uint64_t epoch_ = 0;
  std::list<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace tarvok::common::net::deadline::detail
