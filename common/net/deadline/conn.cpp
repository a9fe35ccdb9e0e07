#include "common/net/deadline/conn.h"

#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/waker.h"
#include "common/net/wrapper.h"
#include "lib/runtime/runtime.h"

namespace tarvok::common::net::deadline {

namespace {

namespace asio = boost::asio;
using lib::runtime::ErrCanceled;
using lib::runtime::ErrTimeout;

class DeadlineConn final : public ConnWrapper,
                           public OwnDeadlines,
                           public std::enable_shared_from_this<DeadlineConn> {
 public:
  explicit DeadlineConn(std::shared_ptr<Conn> inner)
      : ConnWrapper(std::move(inner)), waker_(detail::Waker::Make()) {
    deadline_.Watch(waker_);
  }

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      std::unique_lock lock(mu_);
      if (slot_ == Slot::kResult) co_return TakeResult(lock, buf);
      if (slot_ == Slot::kToken) {
        if (disabled_) {
          lock.unlock();
          co_return co_await inner_->Read(buf);
        }
        if (deadline_.Get() == kNoDeadline) {
          in_read_ = true;
          lock.unlock();
          auto r = co_await inner_->Read(buf);
          std::lock_guard relock(mu_);
          in_read_ = false;
          co_return r;
        }
        if (deadline_.Passed()) co_return Fail(ErrTimeout());
        slot_ = Slot::kRunning;
        lock.unlock();
        auto ex = co_await asio::this_coro::executor;
        auto task = Background(shared_from_this(), buf.size());
        lib::runtime::Spawn(ex, std::move(task));
        continue;
      }
      // A background read is running: wait for it or for the deadline.
      if (deadline_.Passed()) co_return Fail(ErrTimeout());
      Deadline dl = deadline_.Get();
      lock.unlock();
      if (co_await waker_->Wait(dl) == detail::Wakeup::kCanceled) co_return Fail(ErrCanceled());
    }
  }

  asio::awaitable<Status> ReadBuffer(buf::Buffer* buf) override {
    auto r = co_await Read(buf->FreeBytes());
    if (!r) co_return Fail(r.error());
    buf->Extend(*r);
    co_return Status{};
  }

  Status SetReadDeadline(Deadline t) override {
    {
      std::lock_guard lock(mu_);
      if (!disabled_ && in_read_) disabled_ = true;
      if (!disabled_) {
        deadline_.Set(t);
        return {};
      }
    }
    return inner_->SetReadDeadline(t);
  }

  bool ReaderReplaceable() const override {
    std::lock_guard lock(mu_);
    if (slot_ != Slot::kToken) return false;
    return disabled_ || deadline_.Get() == kNoDeadline;
  }
  bool WriterReplaceable() const override { return true; }

 private:
  // The one-item slot between the readers and the background read.
  enum class Slot { kToken, kRunning, kResult };

  // With a result pending: hands out what fits. Bytes go first; an error that
  // came with them is kept and reported by the read after the last piece.
  Result<size_t> TakeResult(std::unique_lock<std::mutex>& lock, std::span<std::byte> buf) {
    size_t left = result_.size() - result_off_;
    if (left == 0) {
      Error err = std::move(result_err_);
      ClearResult();
      lock.unlock();
      if (err) return Fail(std::move(err));
      return size_t{0};
    }
    size_t n = std::min(left, buf.size());
    std::memcpy(buf.data(), result_.data() + result_off_, n);
    result_off_ += n;
    if (result_off_ == result_.size() && !result_err_) ClearResult();
    return n;
  }

  void ClearResult() {
    result_.clear();
    result_off_ = 0;
    result_err_ = Error();
    slot_ = Slot::kToken;
  }

  static asio::awaitable<void> Background(std::shared_ptr<DeadlineConn> self, size_t n) {
    std::vector<std::byte> data(n);
    auto r = co_await self->inner_->Read(data);
    {
      std::lock_guard lock(self->mu_);
      if (r) {
        data.resize(*r);
        self->result_ = std::move(data);
      } else {
        self->result_err_ = r.error();
      }
      self->result_off_ = 0;
      self->slot_ = Slot::kResult;
    }
    self->waker_->Wake();
  }

  mutable std::mutex mu_;
  PipeDeadline deadline_;
  bool disabled_ = false;
  bool in_read_ = false;
  Slot slot_ = Slot::kToken;
  std::vector<std::byte> result_;
  size_t result_off_ = 0;
  Error result_err_;
  std::shared_ptr<detail::Waker> waker_;
};

}  // namespace

std::shared_ptr<Conn> NewConn(std::shared_ptr<Conn> c) {
  return std::make_shared<DeadlineConn>(std::move(c));
}

}  // namespace tarvok::common::net::deadline
