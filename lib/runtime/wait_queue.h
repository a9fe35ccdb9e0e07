// Internal to lib/runtime (included by its .cpp files only): the suspended
// waiter that every waiting primitive shares.
//
// A primitive derives its state from WaitOwner and calls Suspend with a
// function that runs under the owner's mutex and either resolves the waiter at
// once or links it into one of the owner's WaitLists. Whoever later takes the
// waiter out of its list (under the mutex) calls Resolve. The waiter is also
// taken out by a cancellation: the context it waits under or the awaiting
// coroutine's Asio cancellation slot. Either way the coroutine is resumed by a
// post to its own executor, never inline.
//
// Teardown: every suspended waiter is also registered with the execution
// context of its executor. Destroying that context (a stopped Runtime, a test's
// io_context) takes the waiters still queued out of their lists and destroys
// them with their coroutines, as Asio does with its own pending operations.
//
// Lifetime: a waiter holds its owner, so the owner outlives its waiters. Three
// parties may touch a waiter: the initiating call, the resolver and a context
// callback on any thread. `pending_` counts the first two; the resumption is
// posted when both are done, and it unregisters the context callback (waiting
// for one that is running elsewhere) and clears the slot before the waiter is
// freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::lib::runtime::detail {

class Waiter;
class WaiterRegistry;

class WaitList {
 public:
  bool Empty() const { return head_ == nullptr; }
  size_t Size() const { return size_; }
  Waiter* Front() const { return head_; }
  void PushBack(Waiter* w);
  void Remove(Waiter* w);
  Waiter* PopFront() {
    Waiter* w = head_;
    if (w) Remove(w);
    return w;
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  size_t size_ = 0;
};

class WaitOwner {
 public:
  virtual ~WaitOwner() = default;
  std::mutex mu;

 protected:
  friend class Waiter;
  friend class WaiterRegistry;
  // Called with mu held after a cancellation took w out of its list, so the
  // owner can let waiters behind it proceed.
  virtual void Abandoned(Waiter& w) { (void)w; }
};

class Waiter {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Per-primitive payload, set by the enqueue function.
  void* data = nullptr;
  int64_t count = 0;
  int kind = 0;

  bool Linked() const { return list_ != nullptr; }
  // With the owner's mutex held and the waiter out of any list: completes the
  // wait with e (empty = success).
  void Resolve(Error e) {
    result_ = std::move(e);
    Release();
  }

 protected:
  Waiter(std::shared_ptr<WaitOwner> owner, Context ctx)
      : owner_(std::move(owner)), ctx_(std::move(ctx)) {}
  virtual ~Waiter();
  // Posts Finish to the waiter's executor.
  virtual void Schedule() = 0;
  // Frees a waiter its context's teardown took out of its list.
  virtual void Discard() = 0;
  void Register(boost::asio::execution_context& ctx);

  void Release() {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) Schedule();
  }
  void CancelWith(Error e);
  void WatchContext();

  std::shared_ptr<WaitOwner> owner_;
  Context ctx_;
  Error result_;

 private:
  friend class WaitList;
  friend class WaiterRegistry;
  template <typename Handler, typename Enqueue>
  friend void StartWait(Handler handler, const std::shared_ptr<WaitOwner>& owner,
                        const Context& ctx, Enqueue& enqueue);
  struct StopFn {
    Waiter* w;
    void operator()() const noexcept { w->CancelWith(w->ctx_.Err()); }
  };

  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  WaitList* list_ = nullptr;
  std::atomic<int> pending_{2};
  WaiterRegistry* registry_ = nullptr;
  Waiter* reg_prev_ = nullptr;
  Waiter* reg_next_ = nullptr;

 protected:
  std::optional<std::stop_callback<StopFn>> stop_;
};

template <typename Handler>
class WaiterFor final : public Waiter {
 public:
  WaiterFor(Handler handler, std::shared_ptr<WaitOwner> owner, Context ctx)
      : Waiter(std::move(owner), std::move(ctx)),
        handler_(std::move(handler)),
        work_(boost::asio::get_associated_executor(handler_)),
        slot_(boost::asio::get_associated_cancellation_slot(handler_)) {
    if (slot_.is_connected()) {
      slot_.assign([this](boost::asio::cancellation_type_t) { CancelWith(ErrCanceled()); });
    }
    Register(boost::asio::query(work_.get_executor(), boost::asio::execution::context));
  }

 private:
  // The posted function owns the waiter, so an executor torn down before it
  // runs still frees it (and the suspended coroutine with it).
  void Schedule() override {
    auto ex = work_.get_executor();
    boost::asio::post(ex, [self = std::unique_ptr<WaiterFor>(this)]() mutable {
      self.release()->Finish();
    });
  }
  void Discard() override {
    if (slot_.is_connected()) slot_.clear();
    stop_.reset();
    delete this;
  }
  void Finish() {
    if (slot_.is_connected()) slot_.clear();
    stop_.reset();
    Handler handler = std::move(handler_);
    Error result = std::move(result_);
    delete this;
    std::move(handler)(std::move(result));
  }

  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  boost::asio::cancellation_slot slot_;
};

template <typename Handler, typename Enqueue>
void StartWait(Handler handler, const std::shared_ptr<WaitOwner>& owner, const Context& ctx,
               Enqueue& enqueue) {
  auto* w = new WaiterFor<Handler>(std::move(handler), owner, ctx);
  bool linked;
  {
    std::lock_guard lock(owner->mu);
    enqueue(static_cast<Waiter&>(*w));
    linked = w->Linked();
  }
  if (linked) w->WatchContext();
  w->Release();
}

// Suspends until the waiter is resolved or cancelled; returns the result
// (ctx.Err() or ErrCanceled() on cancellation).
template <typename Enqueue>
boost::asio::awaitable<Error> Suspend(std::shared_ptr<WaitOwner> owner, Context ctx,
                                      Enqueue enqueue) {
  // The initiation refers to this frame's parameters, which outlive the wait.
  auto waiting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Error)>(
      [&owner, &ctx, &enqueue](auto handler) {
        StartWait(std::move(handler), owner, ctx, enqueue);
      },
      boost::asio::use_awaitable);
  Error err = co_await std::move(waiting);
  co_return err;
}

}  // namespace tarvok::lib::runtime::detail
