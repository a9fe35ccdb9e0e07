#include "common/quic/wait_list.h"

#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvok::common::quic {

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
  asio::cancellation_slot slot;                        // used on ex only
  asio::any_completion_handler<void(Wakeup)> handler;  // used on ex only
  // On the strand.
  bool done = false;
  std::optional<asio::steady_timer> timer;
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  bool listed = false;
};

std::shared_ptr<WaitList> WaitList::Make(Strand strand) {
  return std::shared_ptr<WaitList>(new WaitList(std::move(strand)));
}

void WaitList::Wake() {
  ++epoch_;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiting) {
    w->listed = false;
    Complete(w, Wakeup::kWoken);
  }
}

asio::awaitable<WaitList::Wakeup> WaitList::Wait(uint64_t epoch, net::Deadline deadline) {
  // Not a coroutine: the initiation lambda is no temporary of a co_await.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Wakeup)>(
      [self = shared_from_this(), epoch, deadline](auto handler) {
        auto w = std::make_shared<Waiter>(std::move(handler));
        if (w->slot.is_connected()) {
          // Emitted on the waiter's executor; decided on the strand.
          w->slot.assign([self, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type_t) {
            asio::post(self->strand_, [self, weak] {
              if (auto w = weak.lock()) self->Complete(w, Wakeup::kCanceled);
            });
          });
        }
        asio::post(self->strand_, [self, w, epoch, deadline] { self->Add(w, epoch, deadline); });
      },
      asio::use_awaitable);
}

void WaitList::Add(const std::shared_ptr<Waiter>& w, uint64_t epoch, net::Deadline deadline) {
  if (w->done) return;  // canceled before it got here
  if (epoch != epoch_) {
    Complete(w, Wakeup::kWoken);
    return;
  }
  if (deadline != net::kNoDeadline && deadline <= net::DeadlineClock::now()) {
    Complete(w, Wakeup::kDeadline);
    return;
  }
  w->pos = waiting_.insert(waiting_.end(), w);
  w->listed = true;
  if (deadline != net::kNoDeadline) {
    w->timer.emplace(strand_, deadline);
    w->timer->async_wait([self = shared_from_this(), weak = std::weak_ptr<Waiter>(w)](boost::system::error_code ec) {
      if (ec) return;
      if (auto w = weak.lock()) self->Complete(w, Wakeup::kDeadline);
    });
  }
}

void WaitList::Complete(const std::shared_ptr<Waiter>& w, Wakeup r) {
  if (w->done) return;
  w->done = true;
  if (w->listed) {
    waiting_.erase(w->pos);
    w->listed = false;
  }
  w->timer.reset();  // cancels a pending wait
  // The waiter lives on in the completion until it has run on the waiter's
  // executor; the timer and slot handlers only hold weak references.
  asio::post(w->ex, [w, r] {
    if (w->slot.is_connected()) w->slot.clear();
    auto handler = std::move(w->handler);
    std::move(handler)(r);
  });
}

}  // namespace tarvok::common::quic
