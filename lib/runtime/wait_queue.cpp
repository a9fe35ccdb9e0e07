#include "lib/runtime/wait_queue.h"

namespace tarvok::lib::runtime::detail {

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
