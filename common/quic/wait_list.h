// Any number of coroutines waiting on one connection condition ("handshake
// done", "a stream was opened", "a datagram came", "the connection ended").
//
// All state lives on the connection's strand. A waiter first checks its
// condition on the strand and notes Epoch(); Wait(epoch) then completes at
// once when a Wake came in between, so no change is ever missed, and every
// Wake completes every waiter (each re-checks; one that finds the item taken
// waits again). Waiters are woken in the order they started waiting. A
// deadline or the awaiting coroutine's cancellation ends one waiter only.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "common/net/conn.h"
#include "common/net/deadline/waker.h"

namespace tarvok::common::quic {

class WaitList : public std::enable_shared_from_this<WaitList> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  using Wakeup = net::deadline::detail::Wakeup;

  static std::shared_ptr<WaitList> Make(Strand strand);

  // On the strand.
  uint64_t Epoch() const { return epoch_; }
  void Wake();

  // From any executor; completes on the awaiting coroutine's executor.
  boost::asio::awaitable<Wakeup> Wait(uint64_t epoch, net::Deadline deadline);

  struct Waiter;

 private:
  explicit WaitList(Strand strand) : strand_(std::move(strand)) {}
  void Add(const std::shared_ptr<Waiter>& w, uint64_t epoch, net::Deadline deadline);
  void Complete(const std::shared_ptr<Waiter>& w, Wakeup r);

  Strand strand_;
  uint64_t epoch_ = 0;
  std::list<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace tarvok::common::quic
