// Concurrent callers that ask for the same key share one run of a function.
//
//   Group<Msg> group;                                   // or Group<Msg>(true)
//   auto [msg, shared] = co_await group.Do(key, Query);  // joins a run in flight
//   auto future = group.DoChan(key, Query);              // runs in its own task
//   auto r = co_await future.Get(ctx);                   // Result<Result<Msg>>
//
// With store_result, a finished run stays in the group and answers every
// later caller of its key (value or error alike) until Forget(key) or
// Reset(); the caller that got a failure usually forgets the key.
//
// A function that throws (a bug) is turned into a PanicError carrying the
// exception's text and the stack where it was caught. Every Do caller of that
// run rethrows that same PanicError, so the fault ends their tasks and is
// reported as for any task that throws. DoChan callers receive the error
// instead (its text is the PanicError's), so nobody waits for ever and the
// process goes on; the task that DoChan started for the run ends with the
// PanicError and is reported.
//
// Thread-safe. The group's lock is never held while a function runs.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/error.h"
#include "lib/runtime/future.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"

namespace tarvok::common::singleflight {

// The outcome of one run as each caller sees it.
template <typename V>
struct Result {
  lib::runtime::Result<V> val;
  // True when more than one caller shared the run.
  bool shared = false;
};

// What a throwing function becomes. what(): the exception's text, a blank
// line and the stack where it was caught.
class PanicError : public std::exception {
 public:
  explicit PanicError(std::exception_ptr raised);
  const char* what() const noexcept override { return text_.c_str(); }
  // The exception the function threw.
  std::exception_ptr Unwrap() const { return raised_; }
  // The same text as an error value, for callers that must not rethrow.
  lib::runtime::Error AsError() const { return lib::runtime::Error::New(text_); }

 private:
  std::exception_ptr raised_;
  std::string text_;
};

template <typename V>
class Group {
 public:
  using Fn = std::function<boost::asio::awaitable<lib::runtime::Result<V>>()>;

  explicit Group(bool store_result = false) : state_(std::make_shared<State>(store_result)) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs fn in the calling task, or waits for the run of key in flight (or
  // kept). Rethrows the PanicError of a run whose function threw. A joiner
  // whose coroutine is cancelled (Asio slot) stops waiting with
  // ErrCanceled(); the run goes on.
  boost::asio::awaitable<Result<V>> Do(std::string key, Fn fn) {
    return DoImpl(state_, std::move(key), std::move(fn));
  }

  // Like Do, but fn runs in a task of its own (on the calling worker, or a
  // worker of the default runtime) and the outcome arrives through the
  // future. A key whose finished run is kept answers at once.
  lib::runtime::Future<Result<V>> DoChan(std::string key, Fn fn) {
    auto [promise, future] = lib::runtime::MakePromise<Result<V>>();
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(state_->mu);
      auto& m = state_->Map();
      auto it = m.find(key);
      if (it != m.end()) {
        Call& c = *it->second;
        ++c.dups;
        if (c.finished) {
          promise.SetValue(Result<V>{c.Outcome(), true});
        } else {
          c.chans.push_back(std::move(promise));
        }
        return std::move(future);
      }
      call = std::make_shared<Call>();
      call->chans.push_back(std::move(promise));
      m.emplace(key, call);
    }
    auto ex = lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
    lib::runtime::Spawn(ex, RunTask(state_, std::move(call), std::move(key), std::move(fn)));
    return std::move(future);
  }

  // The next caller of key starts a new run; a run in flight still answers
  // the callers that joined it, and a kept result is dropped.
  void Forget(const std::string& key) {
    std::lock_guard lock(state_->mu);
    if (state_->m) state_->m->erase(key);
  }

  // Forget for every key.
  void Reset() {
    std::lock_guard lock(state_->mu);
    state_->m.reset();
  }

 private:
  struct Call {
    lib::runtime::Event done;
    // Written by the running task before `done` is set; read after it.
    std::optional<lib::runtime::Result<V>> val;
    std::exception_ptr panic;  // a PanicError
    // Guarded by the group's lock.
    int dups = 0;
    bool finished = false;
    std::vector<lib::runtime::Promise<Result<V>>> chans;

    lib::runtime::Result<V> Outcome() const {
      if (panic) {
        try {
          std::rethrow_exception(panic);
        } catch (const PanicError& p) {
          return lib::runtime::Fail(p.AsError());
        }
      }
      return *val;
    }
  };
  using CallMap = std::unordered_map<std::string, std::shared_ptr<Call>>;
  struct State {
    explicit State(bool store) : store_result(store) {}
    std::mutex mu;             // guards m and every call's dups, finished, chans
    std::optional<CallMap> m;  // absent until first used and after Reset
    const bool store_result;
    CallMap& Map() {
      if (!m) m.emplace();
      return *m;
    }
  };

  static boost::asio::awaitable<Result<V>> DoImpl(std::shared_ptr<State> s, std::string key,
                                                   Fn fn) {
    std::shared_ptr<Call> joined;
    std::shared_ptr<Call> mine;
    {
      std::lock_guard lock(s->mu);
      auto& m = s->Map();
      auto it = m.find(key);
      if (it != m.end()) {
        joined = it->second;
        ++joined->dups;
      } else {
        mine = std::make_shared<Call>();
        m.emplace(key, mine);
      }
    }
    if (joined) {
      auto waiting = joined->done.Wait();
      auto st = co_await std::move(waiting);
      if (!st) co_return Result<V>{lib::runtime::Fail(st.error()), true};
      if (joined->panic) std::rethrow_exception(joined->panic);
      co_return Result<V>{*joined->val, true};
    }
    auto do_call = DoCall(s, mine, key, std::move(fn));
    co_await std::move(do_call);
    if (mine->panic) std::rethrow_exception(mine->panic);
    bool shared;
    {
      std::lock_guard lock(s->mu);
      shared = mine->dups > 0;
    }
    co_return Result<V>{*mine->val, shared};
  }

  static boost::asio::awaitable<void> RunTask(std::shared_ptr<State> s, std::shared_ptr<Call> c,
                                              std::string key, Fn fn) {
    auto calling = DoCall(s, c, std::move(key), std::move(fn));
    co_await std::move(calling);
    if (c->panic) std::rethrow_exception(c->panic);
  }

  static boost::asio::awaitable<void> DoCall(std::shared_ptr<State> s, std::shared_ptr<Call> c,
                                             std::string key, Fn fn) {
    std::exception_ptr raised;
    try {
      auto call = fn();
      auto value = co_await std::move(call);
      c->val.emplace(std::move(value));
    } catch (...) {
      raised = std::current_exception();
    }
    if (raised) c->panic = std::make_exception_ptr(PanicError(raised));

    std::lock_guard lock(s->mu);
    c->finished = true;
    c->done.Set();
    if (s->m && !s->store_result) {
      auto it = s->m->find(key);
      if (it != s->m->end() && it->second == c) s->m->erase(it);
    }
    bool shared = c->dups > 0;
    for (auto& p : c->chans) p.SetValue(Result<V>{c->Outcome(), shared});
    c->chans.clear();
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarvok::common::singleflight
