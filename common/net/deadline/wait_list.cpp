#include "common/net/deadline/wait_list.h"

#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvok::common::net::deadline::detail {

namespace asio = boost::asio;

struct WaitList::Waiter {
  // Built in place: this Boost's any_completion_handler move assignment
  // recurses without end, so a handler is moved only by construction.
  template <typename Handler>
  explicit Waiter(Handler&& h)
      : ex(asio::get_associated_executor(h)),
        slot(asio::get_associated_cancellation_slot(h)),
        handler(std::forward<Handler>(h)) {}

  asio::any_io_executor ex;
  // Used on ex only.
  asio::cancellation_slot slot;
  asio::any_completion_handler<void(Wakeup)> handler;
  std::optional<asio::steady_timer> timer;
  // Under the list's mutex.
  bool done = false;
  bool listed = false;
  std::list<std::shared_ptr<Waiter>>::iterator pos;
};

std::shared_ptr<WaitList> WaitList::Make() { return std::shared_ptr<WaitList>(new WaitList()); }

uint64_t WaitList::Epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

void WaitList::Wake() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    ++epoch_;
    woken.reserve(waiting_.size());
    for (auto& w : waiting_) {
      w->listed = false;
      w->done = true;
      woken.push_back(std::move(w));
    }
    waiting_.clear();
  }
  for (auto& w : woken) Post(w, Wakeup::kWoken);
}

asio::awaitable<Wakeup> WaitList::Wait(uint64_t epoch, Deadline deadline) {
  // Not a coroutine: the initiation lambda is no temporary of a co_await.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Wakeup)>(
      [self = shared_from_this(), epoch, deadline](auto handler) {
        auto w = std::make_shared<Waiter>(std::move(handler));
        self->Add(w, epoch, deadline);
      },
      asio::use_awaitable);
}

// On the waiter's executor. The timer and slot are set up before the waiter
// is listed, so a Wake from another thread never races with their setup; their
// handlers only hold weak references: the waiter lives on in its completion.
void WaitList::Add(const std::shared_ptr<Waiter>& w, uint64_t epoch, Deadline deadline) {
  if (deadline != kNoDeadline) {
    w->timer.emplace(w->ex, deadline);
    w->timer->async_wait([self = shared_from_this(), weak = std::weak_ptr<Waiter>(w)](boost::system::error_code ec) {
      if (ec) return;
      if (auto w = weak.lock()) self->Complete(w, Wakeup::kDeadline);
    });
  }
  if (w->slot.is_connected()) {
    w->slot.assign([self = shared_from_this(), weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type_t) {
      if (auto w = weak.lock()) self->Complete(w, Wakeup::kCanceled);
    });
  }
  std::optional<Wakeup> now;
  {
    std::lock_guard lock(mu_);
    if (w->done) return;  // its timer or slot already ended it
    if (epoch != epoch_) {
      now = Wakeup::kWoken;
    } else if (deadline != kNoDeadline && deadline <= DeadlineClock::now()) {
      now = Wakeup::kDeadline;
    } else {
      w->pos = waiting_.insert(waiting_.end(), w);
      w->listed = true;
      return;
    }
    w->done = true;
  }
  Post(w, *now);
}

void WaitList::Complete(const std::shared_ptr<Waiter>& w, Wakeup r) {
  {
    std::lock_guard lock(mu_);
    if (w->done) return;
    w->done = true;
    if (w->listed) {
      waiting_.erase(w->pos);
      w->listed = false;
    }
  }
  Post(w, r);
}

void WaitList::Post(const std::shared_ptr<Waiter>& w, Wakeup r) {
  asio::post(w->ex, [w, r] {
    w->timer.reset();  // cancels a pending wait
    if (w->slot.is_connected()) w->slot.clear();
    auto handler = std::move(w->handler);
    std::move(handler)(r);
  });
}

}  // namespace tarvok::common::net::deadline::detail
