#include "lib/runtime/wait_queue.h"

#include <vector>

namespace tarvok::lib::runtime::detail {

// Per execution context: the waiters suspended on its executors.
class WaiterRegistry final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit WaiterRegistry(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  void Add(Waiter* w) {
    std::lock_guard lock(mu_);
    w->reg_prev_ = nullptr;
    w->reg_next_ = head_;
    if (head_) head_->reg_prev_ = w;
    head_ = w;
  }

  void Remove(Waiter* w) {
    std::lock_guard lock(mu_);
    if (shut_) return;
    if (w->reg_prev_) {
      w->reg_prev_->reg_next_ = w->reg_next_;
    } else {
      head_ = w->reg_next_;
    }
    if (w->reg_next_) w->reg_next_->reg_prev_ = w->reg_prev_;
  }

 private:
  // The context's threads have stopped. A waiter still in a list is taken out
  // and freed here; one already resolved belongs to a posted completion that
  // the scheduler destroys after this.
  void shutdown() override {
    std::vector<Waiter*> pending;
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      for (Waiter* w = head_; w; w = w->reg_next_) pending.push_back(w);
      head_ = nullptr;
    }
    std::vector<Waiter*> detached;
    for (Waiter* w : pending) {
      std::lock_guard lock(w->owner_->mu);
      if (!w->list_) continue;
      w->list_->Remove(w);
      w->owner_->Abandoned(*w);
      detached.push_back(w);
    }
    // Outside every lock: destroying a coroutine may release locks of its own.
    for (Waiter* w : detached) w->Discard();
  }

  std::mutex mu_;
  Waiter* head_ = nullptr;
  bool shut_ = false;
};

boost::asio::execution_context::id WaiterRegistry::id;

Waiter::~Waiter() {
  if (registry_) registry_->Remove(this);
}

void Waiter::Register(boost::asio::execution_context& ctx) {
  registry_ = &boost::asio::use_service<WaiterRegistry>(ctx);
  registry_->Add(this);
}

void WaitList::PushBack(Waiter* w) {
  w->list_ = this;
  w->prev_ = tail_;
  w->next_ = nullptr;
  if (tail_) {
    tail_->next_ = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  ++size_;
}

void WaitList::Remove(Waiter* w) {
  if (w->prev_) {
    w->prev_->next_ = w->next_;
  } else {
    head_ = w->next_;
  }
  if (w->next_) {
    w->next_->prev_ = w->prev_;
  } else {
    tail_ = w->prev_;
  }
  w->prev_ = w->next_ = nullptr;
  w->list_ = nullptr;
  --size_;
}

void Waiter::CancelWith(Error e) {
  std::lock_guard lock(owner_->mu);
  if (!list_) return;
  list_->Remove(this);
  owner_->Abandoned(*this);
  Resolve(std::move(e));
}

void Waiter::WatchContext() {
  std::stop_token token = ctx_.Token();
  if (token.stop_possible()) stop_.emplace(std::move(token), StopFn{this});
}

}  // namespace tarvok::lib::runtime::detail
