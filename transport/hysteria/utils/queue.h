// The bounded hand-over between a receive task and one reader that the
// Hysteria packet connections and UDP sessions share: the producer never
// waits (a full or closed queue drops), the reader waits with a deadline
// that another task may move, and Close wakes it.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include "common/net/deadline/waker.h"

namespace tarvok::transport::hysteria::utils {

template <typename T>
class BoundedQueue {
 public:
  // closed: what Pop fails with once the queue is closed and empty.
  BoundedQueue(size_t depth, lib::runtime::Error closed) : depth_(depth), closed_err_(std::move(closed)) {}

  // False when full or closed (the item is dropped).
  bool Push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= depth_) return false;
      items_.push_back(std::move(item));
    }
    ready_->Wake();
    return true;
  }

  // The next item, waiting until the deadline.
  boost::asio::awaitable<lib::runtime::Result<T>> Pop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return lib::runtime::Fail(closed_err_);
      }
      auto wait = ready_->Wait(deadline_.load());
      const auto w = co_await std::move(wait);
      if (w == common::net::deadline::detail::Wakeup::kCanceled) co_return lib::runtime::Fail(lib::runtime::ErrCanceled());
      if (w == common::net::deadline::detail::Wakeup::kDeadline) co_return lib::runtime::Fail(lib::runtime::ErrTimeout());
    }
  }

  void SetDeadline(common::net::Deadline t) {
    deadline_.store(t);
    ready_->Wake();
  }

  // True for the call that closed it; queued items are dropped.
  bool Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
      items_.clear();
    }
    ready_->Wake();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const size_t depth_;
  const lib::runtime::Error closed_err_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::atomic<common::net::Deadline> deadline_{common::net::kNoDeadline};
  std::shared_ptr<common::net::deadline::detail::Waker> ready_ = common::net::deadline::detail::Waker::Make();
};

}  // namespace tarvok::transport::hysteria::utils
