#include "common/net/deadline/parker.h"

#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvok::common::net::detail {

namespace {

namespace asio = boost::asio;
// Asio 1.81's any_completion_handler recurses without end when copied from
// an lvalue, so the handler is held in a move-only function; its executor is
// kept beside it.
using Handler = std::move_only_function<void(WakeReason)>;

class ParkerImpl final : public Parker, public std::enable_shared_from_this<ParkerImpl> {
 public:
  void Unpark() override {
    std::unique_lock lock(mu_);
    if (!handler_) {
      pending_ = true;
      return;
    }
    FireLocked(lock, WakeReason::kUnparked, generation_);
  }

  // Not a coroutine: the awaitable comes straight from async_initiate. (g++ 12
  // destroys the captures of a lambda temporary twice in
  // "co_return co_await async_initiate(lambda, ...)".)
  asio::awaitable<WakeReason> Park(Deadline deadline) override {
    return asio::async_initiate<decltype(asio::use_awaitable), void(WakeReason)>(
        Initiation{shared_from_this(), deadline}, asio::use_awaitable);
  }

 private:
  struct Initiation {
    std::shared_ptr<ParkerImpl> self;
    Deadline deadline;
    template <typename H>
    void operator()(H handler) const {
      self->Start(std::move(handler), deadline);
    }
  };

  template <typename H>
  void Start(H handler, Deadline deadline) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mu_);
    std::optional<WakeReason> now;
    if (pending_) {
      pending_ = false;
      now = WakeReason::kUnparked;
    } else if (deadline != Deadline{} && deadline <= std::chrono::steady_clock::now()) {
      now = WakeReason::kDeadline;
    }
    if (now) {
      lock.unlock();
      asio::post(ex, [h = std::move(handler), r = *now]() mutable { std::move(h)(r); });
      return;
    }
    const uint64_t gen = ++generation_;
    // Tracked, so that the worker keeps running while the Park waits for a
    // wake-up from another thread.
    ex_ = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    handler_ = Handler(std::move(handler));
    if (slot.is_connected()) {
      slot_ = slot;
      std::weak_ptr<ParkerImpl> weak = weak_from_this();
      slot.assign([weak, gen](asio::cancellation_type) {
        if (auto self = weak.lock()) self->Fire(WakeReason::kCanceled, gen);
      });
    }
    if (deadline != Deadline{}) {
      if (!timer_) timer_.emplace(ex);
      timer_->expires_at(deadline);
      std::weak_ptr<ParkerImpl> weak = weak_from_this();
      timer_->async_wait([weak, gen](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->Fire(WakeReason::kDeadline, gen);
      });
    }
  }

  void Fire(WakeReason reason, uint64_t gen) {
    std::unique_lock lock(mu_);
    FireLocked(lock, reason, gen);
  }

  // Completes the pending Park once; later wake-ups of the same generation
  // find no handler and do nothing. The handler runs on its own executor,
  // where the cancellation slot is also cleared, so the slot is only touched
  // where its owner runs.
  void FireLocked(std::unique_lock<std::mutex>& lock, WakeReason reason, uint64_t gen) {
    if (!handler_ || gen != generation_) return;
    Handler h = std::move(handler_);
    handler_ = Handler();
    asio::cancellation_slot slot = std::exchange(slot_, asio::cancellation_slot());
    // The timer is only touched under mu_, so cancelling it from here is
    // serialised with its arming in Start.
    if (timer_ && reason != WakeReason::kDeadline) timer_->cancel();
    asio::any_io_executor ex = std::exchange(ex_, asio::any_io_executor());
    lock.unlock();
    asio::post(ex, [h = std::move(h), slot, reason, ex]() mutable {
      if (slot.is_connected()) slot.clear();
      h(reason);
    });
  }

  std::mutex mu_;
  bool pending_ = false;          // an Unpark arrived while no Park was pending
  uint64_t generation_ = 0;       // identifies the pending Park
  Handler handler_;               // the pending Park, if any
  asio::any_io_executor ex_;      // where the pending Park completes
  asio::cancellation_slot slot_;  // its cancellation slot, if connected
  std::optional<asio::steady_timer> timer_;
};

}  // namespace

std::shared_ptr<Parker> Parker::Make() { return std::make_shared<ParkerImpl>(); }

}  // namespace tarvok::common::net::detail
