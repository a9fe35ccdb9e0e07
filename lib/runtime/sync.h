// Coordination primitives for coroutines on any worker: they can be held or
// awaited across co_await, and a waiter is resumed on its own executor by a
// post (never inline in the thread that released it).
//
//   AsyncMutex mu;                                  // a member, like std::mutex
//   auto lock = co_await mu.Lock(ctx);              // Result<LockGuard>
//   if (!lock) co_return Fail(lock.error());        // ctx cancelled while waiting
//   ... co_await anything ...                       // still held
//   // the guard unlocks when it goes out of scope (or lock->Unlock())
//
//   WaitGroup wg;                                   // a handle: copies share it
//   wg.Add(2); Spawn(ex, Work(wg)); Spawn(ex, Work(wg));   // each calls wg.Done()
//   co_await wg.Wait();
//
// Every wait takes an optional Context and also honours the awaiting
// coroutine's Asio cancellation slot; an abandoned wait fails with ctx.Err()
// or ErrCanceled() and leaves the primitive as if it had never waited (no
// permit, lock or value is lost). Waiters are served in FIFO order.
//
// AsyncMutex, AsyncSharedMutex, AsyncOnce and Semaphore are objects (neither
// copyable nor movable); Event and WaitGroup are shared handles, cheap to copy
// into spawned coroutines. Everything here is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::lib::runtime {

namespace detail {
class Lockable {
 public:
  virtual ~Lockable() = default;
  virtual void ReleaseLock(int kind) = 0;
};
struct MutexState;
struct SharedMutexState;
struct OnceState;
struct EventState;
struct WaitGroupState;
struct SemaphoreState;
}  // namespace detail

// Ownership of a lock; unlocks when destroyed. Move-only. An empty guard
// (default-constructed, moved-from, unlocked, or a failed TryLock) is false.
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(LockGuard&& other) noexcept
      : lock_(std::move(other.lock_)), kind_(other.kind_) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      Unlock();
      lock_ = std::move(other.lock_);
      kind_ = other.kind_;
    }
    return *this;
  }
  ~LockGuard() { Unlock(); }

  explicit operator bool() const { return lock_ != nullptr; }
  void Unlock() {
    if (auto l = std::move(lock_)) l->ReleaseLock(kind_);
  }

 private:
  friend struct detail::MutexState;
  friend struct detail::SharedMutexState;
  LockGuard(std::shared_ptr<detail::Lockable> lock, int kind) : lock_(std::move(lock)), kind_(kind) {}
  std::shared_ptr<detail::Lockable> lock_;
  int kind_ = 0;
};

// Exclusive lock handed over to waiters in arrival order.
class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Result<LockGuard>> Lock(Context ctx = {});
  LockGuard TryLock();
  bool IsLocked() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

// Readers-writer lock. FIFO: a reader that arrives while a writer waits
// queues behind the writer, so writers are not starved; consecutive readers at
// the head of the queue are admitted together.
class AsyncSharedMutex {
 public:
  AsyncSharedMutex();
  ~AsyncSharedMutex();
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

  boost::asio::awaitable<Result<LockGuard>> Lock(Context ctx = {});
  boost::asio::awaitable<Result<LockGuard>> LockShared(Context ctx = {});
  LockGuard TryLock();
  LockGuard TryLockShared();

 private:
  std::shared_ptr<detail::SharedMutexState> state_;
};

// Runs an asynchronous initialisation once. Callers that arrive while it runs
// wait for it to finish; later callers return at once. An exception from fn
// propagates to the caller that ran it (a bug) and still counts as done.
class AsyncOnce {
 public:
  AsyncOnce();
  ~AsyncOnce();
  AsyncOnce(const AsyncOnce&) = delete;
  AsyncOnce& operator=(const AsyncOnce&) = delete;

  // Fails only when ctx (or the slot) cancels the wait of a caller that did
  // not run fn; fn itself runs to its end.
  boost::asio::awaitable<Status> Do(std::function<boost::asio::awaitable<void>()> fn,
                                    Context ctx = {});
  bool Done() const;

 private:
  std::shared_ptr<detail::OnceState> state_;
};

// A broadcast flag. Set() wakes every waiter and later waits return at once
// until Reset() re-arms it; Set() followed by Reset() is a pulse that wakes
// exactly the current waiters. Shared handle.
class Event {
 public:
  Event();
  void Set() const;
  void Reset() const;
  bool IsSet() const;
  boost::asio::awaitable<Status> Wait(Context ctx = {}) const;

 private:
  std::shared_ptr<detail::EventState> state_;
};

// Waits for a counter of outstanding work to drop to zero. A counter below
// zero is a bug (std::logic_error). Shared handle.
class WaitGroup {
 public:
  WaitGroup();
  void Add(int64_t n = 1) const;
  void Done() const { Add(-1); }
  int64_t Count() const;
  boost::asio::awaitable<Status> Wait(Context ctx = {}) const;

 private:
  std::shared_ptr<detail::WaitGroupState> state_;
};

// Counting semaphore with weighted, FIFO acquisition: a large request at the
// head of the queue holds back smaller ones behind it.
class Semaphore {
 public:
  explicit Semaphore(int64_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Fails at once if n exceeds the capacity, otherwise waits.
  boost::asio::awaitable<Status> Acquire(int64_t n = 1, Context ctx = {});
  bool TryAcquire(int64_t n = 1);
  // Releasing more than is held is a bug (std::logic_error).
  void Release(int64_t n = 1);
  int64_t Available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace tarvok::lib::runtime

namespace tarvok {
using lib::runtime::AsyncMutex;
using lib::runtime::AsyncOnce;
using lib::runtime::AsyncSharedMutex;
using lib::runtime::Event;
using lib::runtime::LockGuard;
using lib::runtime::Semaphore;
using lib::runtime::WaitGroup;
}  // namespace tarvok
