// A deadline that tasks can wait for and that any task may move while they
// wait: the read or write deadline of one direction of a connection that has
// no operating-system socket to enforce it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/net/deadline/waker.h"

namespace tarvok::common::net::deadline {

class PipeDeadline {
 public:
  PipeDeadline() = default;
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

  // kNoDeadline removes the deadline; a time already past makes it pass at
  // once. Wakes the present waiters, which then wait for the new time. A
  // passed deadline stays passed until the next Set.
  void Set(Deadline t);
  Deadline Get() const;
  bool Passed() const;

  // Completes with true once the deadline has passed (at once if it has),
  // with false when the awaiting coroutine is cancelled.
  boost::asio::awaitable<bool> Wait();

  // Wakers that Set wakes, for waits on the deadline and something else.
  void Watch(std::shared_ptr<detail::Waker> w);
  void Unwatch(const std::shared_ptr<detail::Waker>& w);

 private:
  mutable std::mutex mu_;
  Deadline deadline_ = kNoDeadline;
  std::vector<std::shared_ptr<detail::Waker>> watchers_;
};

}  // namespace tarvok::common::net::deadline
