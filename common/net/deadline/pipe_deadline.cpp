/*
 * Holds one movable deadline and the wakers of tasks waiting on it: Set stores the new time and
 * wakes every registered waker, and Wait re-reads the time after each wake-up that is not a
 * cancellation.
 */
#include "common/net/deadline/pipe_deadline.h"

#include <algorithm>

namespace tarvok::common::net::deadline {

void PipeDeadline::Set(Deadline t) {
  std::vector<std::shared_ptr<detail::Waker>> wake;
  {
    std::lock_guard lock(mu_);
    deadline_ = t;
    wake = watchers_;
  }
  // Runs outside mu_ on a copy, whose shared pointers keep each waker alive even if Unwatch runs
  // meanwhile.
  for (auto& w : wake) w->Wake();
}

Deadline PipeDeadline::Get() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

bool PipeDeadline::Passed() const {
  auto t = Get();
  return t != kNoDeadline && t <= DeadlineClock::now();
}

void PipeDeadline::Watch(std::shared_ptr<detail::Waker> w) {
  std::lock_guard lock(mu_);
  watchers_.push_back(std::move(w));
}

void PipeDeadline::Unwatch(const std::shared_ptr<detail::Waker>& w) {
  std::lock_guard lock(mu_);
  std::erase(watchers_, w);
}

boost::asio::awaitable<bool> PipeDeadline::Wait() {
  auto waker = detail::Waker::Make();
  // Registered before the first check, so a Set after that check finds the waker.
  Watch(waker);
  bool passed = false;
  for (;;) {
    if (Passed()) {
      passed = true;
      break;
    }
    auto waiting = waker->Wait(Get());
    auto r = co_await std::move(waiting);
    if (r == detail::Wakeup::kCanceled) break;
  }
  Unwatch(waker);
  co_return passed;
}

}  // namespace tarvok::common::net::deadline
