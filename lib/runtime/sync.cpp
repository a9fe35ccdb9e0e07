/*
 * Implements the coroutine locks, once, event, wait group and semaphore on one pattern. Each
 * public object holds a shared state with a mutex mu, its flags or counters and a FIFO list of
 * waiters. A wait first tries to succeed under mu, then checks the context, then calls Suspend
 * with a callback that tests the state again and either resolves the waiter or queues it. The
 * releasing side changes the state under mu and resolves waiters with an empty Error, which means
 * success. For locks and permits the releaser also books the grant, so a resumed waiter already
 * owns what it asked for.
 */
#include "lib/runtime/sync.h"

#include <stdexcept>
#include <string>

#include "lib/runtime/future.h"
#include "lib/runtime/wait_queue.h"

namespace tarvok::lib::runtime {

namespace asio = boost::asio;

// The object is allocated once and never freed, so the reference stays valid even while other
// statics are being destroyed at exit.
const Error& ErrBrokenPromise() {
  static const Error& e = *new Error(Error::Sentinel("broken promise"));
  return e;
}

namespace detail {

// ---- AsyncMutex ----

struct MutexState final : WaitOwner, Lockable, std::enable_shared_from_this<MutexState> {
  // The guard shares ownership of the state, so it can still unlock after the AsyncMutex itself is
  // gone. Kind 0 is a filler: ReleaseLock ignores it here.
  LockGuard Guard() { return LockGuard(shared_from_this(), 0); }

  // Hands the lock straight to the oldest waiter, so it never looks free to a
  // newcomer in between.
  void ReleaseLock(int) override {
    std::lock_guard lock(mu);
    if (Waiter* w = waiters.PopFront()) {
      w->Resolve(Error());
    } else {
      locked = false;
    }
  }

  // Stays true when the lock passes from holder to waiter. It turns false only when the list is
  // empty, and waiters join only while it is true, so an unlocked mutex has no one queued. That is
  // why taking the lock needs no check of the list.
  bool locked = false;
  WaitList waiters;
};

namespace {

asio::awaitable<Result<LockGuard>> MutexLock(std::shared_ptr<MutexState> s, Context ctx) {
  {
    // This block ends before any suspension, because mu must not be held across a co_await. A free
    // lock is granted here even if ctx is already cancelled.
    std::lock_guard lock(s->mu);
    if (!s->locked) {
      s->locked = true;
      co_return s->Guard();
    }
  }
  if (auto e = ctx.Err()) co_return Fail(e);
  // The state is tested again because the holder may have unlocked after the block above let go of
  // mu. Queuing without this test could leave the waiter with no one to wake it. The reference to
  // s is good throughout, since s lives in this coroutine's frame.
  auto waiting = Suspend(s, ctx, [&s](Waiter& w) {
    if (!s->locked) {
      s->locked = true;
      w.Resolve(Error());
    } else {
      s->waiters.PushBack(&w);
    }
  });
  Error err = co_await std::move(waiting);
  if (err) co_return Fail(err);
  // The lock was already taken on this waiter's behalf, by the callback or by ReleaseLock, so only
  // the guard is made here.
  co_return s->Guard();
}

}  // namespace

// ---- AsyncSharedMutex ----

struct SharedMutexState final : WaitOwner, Lockable, std::enable_shared_from_this<SharedMutexState> {
  static constexpr int kExclusive = 0;
  static constexpr int kShared = 1;

  LockGuard Guard(int kind) { return LockGuard(shared_from_this(), kind); }

  // Readers need only the absence of a writer; a writer also needs readers to be 0. The queue is
  // not considered, so newcomers must check that separately.
  bool CanTake(int kind) const {
    return kind == kShared ? !writer : !writer && readers == 0;
  }
  // Does no check of its own: the caller must have seen CanTake(kind) return true under the same
  // hold of mu.
  void Take(int kind) {
    if (kind == kShared) {
      ++readers;
    } else {
      writer = true;
    }
  }
  // Admits waiters from the head while they fit: one writer, or a run of
  // readers.
  void Grant() {
    // Must run with mu held. With the lock free and readers R1, R2, a writer W and a reader R3
    // queued, R1 and R2 are admitted, readers becomes 2, and the loop stops at W. R3 stays behind
    // W although it would fit.
    while (Waiter* w = waiters.Front()) {
      if (!CanTake(w->kind)) break;
      waiters.PopFront();
      Take(w->kind);
      w->Resolve(Error());
    }
  }

  void ReleaseLock(int kind) override {
    std::lock_guard lock(mu);
    if (kind == kShared) {
      --readers;
    } else {
      writer = false;
    }
    Grant();
  }
  // A writer that gives up at the head may have been the only thing holding back the readers
  // behind it, so the queue is examined again. If the head still does not fit, nothing changes.
  void Abandoned(Waiter&) override { Grant(); }

  int64_t readers = 0;
  bool writer = false;
  WaitList waiters;
};

namespace {

asio::awaitable<Result<LockGuard>> SharedLock(std::shared_ptr<SharedMutexState> s, Context ctx,
                                              int kind) {
  {
    std::lock_guard lock(s->mu);
    // The empty-queue test keeps the order fair: with two readers inside and a writer waiting, a
    // third reader could take the lock but has to queue.
    if (s->waiters.Empty() && s->CanTake(kind)) {
      s->Take(kind);
      co_return s->Guard(kind);
    }
  }
  if (auto e = ctx.Err()) co_return Fail(e);
  auto waiting = Suspend(s, ctx, [&s, kind](Waiter& w) {
    // Set before the waiter is queued, because Grant reads it to decide whether the waiter fits.
    w.kind = kind;
    if (s->waiters.Empty() && s->CanTake(kind)) {
      s->Take(kind);
      w.Resolve(Error());
    } else {
      s->waiters.PushBack(&w);
    }
  });
  Error err = co_await std::move(waiting);
  if (err) co_return Fail(err);
  co_return s->Guard(kind);
}

LockGuard SharedTryLock(const std::shared_ptr<SharedMutexState>& s, int kind) {
  std::lock_guard lock(s->mu);
  // Fails whenever someone is queued, even if the lock could be taken in this mode, so a try
  // cannot overtake waiters.
  if (!s->waiters.Empty() || !s->CanTake(kind)) return LockGuard();
  s->Take(kind);
  return s->Guard(kind);
}

}  // namespace

// ---- AsyncOnce ----

struct OnceState final : WaitOwner {
  // Moves only forward, from kIdle through kRunning to kDone; nothing here sets it back.
  enum { kIdle, kRunning, kDone } phase = kIdle;
  WaitList waiters;

  // The phase changes and the queue empties under one hold of mu, so later callers find kDone and
  // return at once.
  void Finish() {
    std::lock_guard lock(mu);
    phase = kDone;
    while (Waiter* w = waiters.PopFront()) w->Resolve(Error());
  }
};

namespace {

asio::awaitable<Status> OnceDo(std::shared_ptr<OnceState> s,
                               std::function<asio::awaitable<void>()> fn, Context ctx) {
  // Carries the decision out of the locked block, so fn is awaited without mu. The caller that
  // moves the phase from kIdle to kRunning is the one that runs fn. If fn awaited Do on the same
  // object, it would find kRunning and wait for its own end.
  bool run = false;
  {
    std::lock_guard lock(s->mu);
    if (s->phase == OnceState::kDone) co_return Status();
    if (s->phase == OnceState::kIdle) {
      s->phase = OnceState::kRunning;
      run = true;
    }
  }
  if (run) {
    std::exception_ptr failure;
    try {
      // fn is a by-value parameter, so a lambda's captures stay alive in this frame while its
      // coroutine runs. An empty fn throws std::bad_function_call here and is treated like any
      // other failure.
      auto running = fn();
      co_await std::move(running);
    } catch (...) {
      failure = std::current_exception();
    }
    // Comes before the rethrow, so the waiters are released even when fn failed; otherwise the
    // phase would stay at kRunning. They get success, and only the runner sees the exception.
    s->Finish();
    if (failure) std::rethrow_exception(failure);
    co_return Status();
  }
  if (auto e = ctx.Err()) co_return Fail(e);
  auto waiting = Suspend(s, ctx, [&s](Waiter& w) {
    if (s->phase == OnceState::kDone) {
      w.Resolve(Error());
    } else {
      s->waiters.PushBack(&w);
    }
  });
  Error err = co_await std::move(waiting);
  if (err) co_return Fail(err);
  co_return Status();
}

}  // namespace

// ---- Event ----

struct EventState final : WaitOwner {
  bool set = false;
  WaitList waiters;
};

namespace {

asio::awaitable<Status> EventWait(std::shared_ptr<EventState> s, Context ctx) {
  {
    std::lock_guard lock(s->mu);
    if (s->set) co_return Status();
  }
  if (auto e = ctx.Err()) co_return Fail(e);
  auto waiting = Suspend(s, ctx, [&s](Waiter& w) {
    if (s->set) {
      w.Resolve(Error());
    } else {
      s->waiters.PushBack(&w);
    }
  });
  Error err = co_await std::move(waiting);
  if (err) co_return Fail(err);
  // set is not read again after waking, so a waiter released by Set succeeds even if Reset has
  // already cleared the flag.
  co_return Status();
}

}  // namespace

// ---- WaitGroup ----

struct WaitGroupState final : WaitOwner {
  int64_t count = 0;
  WaitList waiters;
};

namespace {

asio::awaitable<Status> WaitGroupWait(std::shared_ptr<WaitGroupState> s, Context ctx) {
  {
    std::lock_guard lock(s->mu);
    if (s->count == 0) co_return Status();
  }
  if (auto e = ctx.Err()) co_return Fail(e);
  auto waiting = Suspend(s, ctx, [&s](Waiter& w) {
    // The count may have reached zero since the first check, in which case no later Add would be
    // bound to wake this waiter.
    if (s->count == 0) {
      w.Resolve(Error());
    } else {
      s->waiters.PushBack(&w);
    }
  });
  Error err = co_await std::move(waiting);
  if (err) co_return Fail(err);
  co_return Status();
}

}  // namespace

// ---- Semaphore ----

struct SemaphoreState final : WaitOwner {
  explicit SemaphoreState(int64_t n) : capacity(n), available(n) {}

  // Must run with mu held. With 3 permits free and requests for 3 and 1 queued, the first takes
  // all 3 and the loop stops at the second, as 1 > 0. A head that does not fit stops the loop even
  // if a later request would fit.
  void Grant() {
    while (Waiter* w = waiters.Front()) {
      if (w->count > available) break;
      waiters.PopFront();
      available -= w->count;
      w->Resolve(Error());
    }
  }
  void Abandoned(Waiter&) override { Grant(); }

  const int64_t capacity;
  int64_t available;
  WaitList waiters;
};

namespace {

asio::awaitable<Status> SemaphoreAcquire(std::shared_ptr<SemaphoreState> s, int64_t n,
                                         Context ctx) {
  // This is a coroutine, so the exception appears when the result is awaited, not when Acquire is
  // called.
  if (n < 0) throw std::logic_error("Semaphore: negative acquire");
  // Such a request could never be granted, and at the head of the queue it would block everyone
  // behind it.
  if (n > s->capacity) {
    co_return Fail(Errorf("semaphore: acquire of {} exceeds capacity {}", n, s->capacity));
  }
  {
    std::lock_guard lock(s->mu);
    if (s->waiters.Empty() && s->available >= n) {
      s->available -= n;
      // No guard is returned, so the caller must give the n permits back through Release itself.
      co_return Status();
    }
  }
  if (auto e = ctx.Err()) co_return Fail(e);
  auto waiting = Suspend(s, ctx, [&s, n](Waiter& w) {
    w.count = n;
    if (s->waiters.Empty() && s->available >= n) {
      s->available -= n;
      w.Resolve(Error());
    } else {
      s->waiters.PushBack(&w);
    }
  });
  Error err = co_await std::move(waiting);
  if (err) co_return Fail(err);
  co_return Status();
}

}  // namespace

}  // namespace detail

// ---- public surfaces ----

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

// Nothing happens until the result is awaited, not even the attempt on a free lock. The coroutine
// holds its own reference to the state.
asio::awaitable<Result<LockGuard>> AsyncMutex::Lock(Context ctx) {
  return detail::MutexLock(state_, std::move(ctx));
}

LockGuard AsyncMutex::TryLock() {
  std::lock_guard lock(state_->mu);
  if (state_->locked) return LockGuard();
  state_->locked = true;
  return state_->Guard();
}

// A snapshot: another thread may change the answer as soon as mu is released.
bool AsyncMutex::IsLocked() const {
  std::lock_guard lock(state_->mu);
  return state_->locked;
}

AsyncSharedMutex::AsyncSharedMutex() : state_(std::make_shared<detail::SharedMutexState>()) {}
AsyncSharedMutex::~AsyncSharedMutex() = default;

asio::awaitable<Result<LockGuard>> AsyncSharedMutex::Lock(Context ctx) {
  return detail::SharedLock(state_, std::move(ctx), detail::SharedMutexState::kExclusive);
}
asio::awaitable<Result<LockGuard>> AsyncSharedMutex::LockShared(Context ctx) {
  return detail::SharedLock(state_, std::move(ctx), detail::SharedMutexState::kShared);
}
LockGuard AsyncSharedMutex::TryLock() {
  return detail::SharedTryLock(state_, detail::SharedMutexState::kExclusive);
}
LockGuard AsyncSharedMutex::TryLockShared() {
  return detail::SharedTryLock(state_, detail::SharedMutexState::kShared);
}

AsyncOnce::AsyncOnce() : state_(std::make_shared<detail::OnceState>()) {}
AsyncOnce::~AsyncOnce() = default;

asio::awaitable<Status> AsyncOnce::Do(std::function<asio::awaitable<void>()> fn, Context ctx) {
  return detail::OnceDo(state_, std::move(fn), std::move(ctx));
}

bool AsyncOnce::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->phase == detail::OnceState::kDone;
}

Event::Event() : state_(std::make_shared<detail::EventState>()) {}

// Const because it changes the shared state and not the handle, so copies held by other coroutines
// see the change.
void Event::Set() const {
  std::lock_guard lock(state_->mu);
  state_->set = true;
  while (detail::Waiter* w = state_->waiters.PopFront()) w->Resolve(Error());
}

// Leaves the queue alone; it only makes later waits suspend again.
void Event::Reset() const {
  std::lock_guard lock(state_->mu);
  state_->set = false;
}

bool Event::IsSet() const {
  std::lock_guard lock(state_->mu);
  return state_->set;
}

asio::awaitable<Status> Event::Wait(Context ctx) const {
  return detail::EventWait(state_, std::move(ctx));
}

WaitGroup::WaitGroup() : state_(std::make_shared<detail::WaitGroupState>()) {}

void WaitGroup::Add(int64_t n) const {
  std::lock_guard lock(state_->mu);
  // Checked before the counter changes, so a throwing call leaves it as it was. With a count of 2,
  // one Done gives 1 and wakes nobody, the second gives 0 and wakes every waiter.
  if (state_->count + n < 0) throw std::logic_error("WaitGroup: negative counter");
  state_->count += n;
  if (state_->count == 0) {
    while (detail::Waiter* w = state_->waiters.PopFront()) w->Resolve(Error());
  }
}

int64_t WaitGroup::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

asio::awaitable<Status> WaitGroup::Wait(Context ctx) const {
  return detail::WaitGroupWait(state_, std::move(ctx));
}

Semaphore::Semaphore(int64_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}
Semaphore::~Semaphore() = default;

asio::awaitable<Status> Semaphore::Acquire(int64_t n, Context ctx) {
  return detail::SemaphoreAcquire(state_, n, std::move(ctx));
}

bool Semaphore::TryAcquire(int64_t n) {
  std::lock_guard lock(state_->mu);
  if (!state_->waiters.Empty() || state_->available < n) return false;
  state_->available -= n;
  return true;
}

void Semaphore::Release(int64_t n) {
  std::lock_guard lock(state_->mu);
  // Nothing is changed when this throws. With capacity 5 and 4 available, Release(2) is refused
  // because 6 > 5.
  if (n < 0 || state_->available + n > state_->capacity) {
    throw std::logic_error("Semaphore: released more than acquired");
  }
  state_->available += n;
  state_->Grant();
}

int64_t Semaphore::Available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

}  // namespace tarvok::lib::runtime
