#include "common/net/deadline/waker.h"

#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvok::common::net::deadline::detail {

namespace {

namespace asio = boost::asio;

class WakerImpl final : public Waker, public std::enable_shared_from_this<WakerImpl> {
 public:
  void Wake() override {
    std::unique_lock lock(mu_);
    if (!pending_) {
      kept_ = true;
      return;
    }
    Finish(lock, Wakeup::kWoken);
  }

  asio::awaitable<Wakeup> Wait(Deadline deadline) override {
    // Not a coroutine: the initiation lambda is no temporary of a co_await.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Wakeup)>(
        [self = shared_from_this(), deadline](auto handler) {
          self->Start(std::move(handler), deadline);
        },
        asio::use_awaitable);
  }

 private:
  // The suspended waiter. Everything in it is used on its executor only.
  struct Pending {
    asio::any_completion_handler<void(Wakeup)> handler;
    asio::any_io_executor ex;
    asio::cancellation_slot slot;
    std::shared_ptr<asio::steady_timer> timer;
  };

  template <typename Handler>
  void Start(Handler handler, Deadline deadline) {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mu_);
    std::optional<Wakeup> now;
    if (kept_) {
      now = Wakeup::kWoken;
    } else if (deadline != kNoDeadline && deadline <= DeadlineClock::now()) {
      now = Wakeup::kDeadline;
    }
    if (now) {
      kept_ = false;
      lock.unlock();
      asio::post(ex, [handler = std::move(handler), r = *now]() mutable { std::move(handler)(r); });
      return;
    }
    uint64_t seq = ++seq_;
    Pending p{std::move(handler), ex, slot, nullptr};
    auto self = shared_from_this();
    if (deadline != kNoDeadline) {
      p.timer = std::make_shared<asio::steady_timer>(ex, deadline);
      p.timer->async_wait([self, seq](boost::system::error_code ec) {
        if (!ec) self->FinishIf(seq, Wakeup::kDeadline);
      });
    }
    if (slot.is_connected()) {
      slot.assign([self, seq](asio::cancellation_type_t) { self->FinishIf(seq, Wakeup::kCanceled); });
    }
    pending_ = std::move(p);
  }

  void FinishIf(uint64_t seq, Wakeup r) {
    std::unique_lock lock(mu_);
    if (!pending_ || seq != seq_) return;
    Finish(lock, r);
  }

  void Finish(std::unique_lock<std::mutex>& lock, Wakeup r) {
    Pending p = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    auto ex = p.ex;
    asio::post(ex, [p = std::move(p), r]() mutable {
      if (p.timer) p.timer->cancel();
      if (p.slot.is_connected()) p.slot.clear();
      std::move(p.handler)(r);
    });
  }

  std::mutex mu_;
  bool kept_ = false;
  uint64_t seq_ = 0;
  std::optional<Pending> pending_;
};

}  // namespace

std::shared_ptr<Waker> Waker::Make() { return std::make_shared<WakerImpl>(); }

}  // namespace tarvok::common::net::deadline::detail
