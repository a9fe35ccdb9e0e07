// The worker pool and tasks.
//
// A Runtime owns one io_context per worker thread. It only hands out
// executors: whoever accepts or dials a connection picks one with Next() and
// keeps everything of that connection on it, so per-connection state needs no
// locks.
//
//   auto& rt = Runtime::Default();          // started on first use
//   Spawn(rt.Next(), Serve(conn));           // detached; faults are reported
//   auto f = SpawnFuture(rt.Next(), Count()); // joinable: co_await f.Get()
//
// Conventions of every awaitable operation in lib/runtime: they are plain
// functions returning boost::asio::awaitable<T> (awaited with co_await, no
// completion token to pass), built on Asio asynchronous operations, so they
// honour the awaiting coroutine's Asio cancellation slot (the `||` operator,
// bind_cancellation_slot). Those that wait also take a Context; failures come
// back as Error values, never as exceptions. A waiter always resumes on the
// executor of the coroutine that awaited.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarvok::lib::runtime {

class Runtime {
 public:
  // workers == 0 means one per hardware thread.
  explicit Runtime(size_t workers = 0);
  // Stops and joins the workers; handlers still queued are destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the worker threads (idempotent; also restarts after Stop).
  void Start();
  // Stops every io_context and joins the threads. Must not be called from one
  // of this runtime's own workers.
  void Stop();

  size_t Size() const;
  // Round-robin pick, thread-safe.
  boost::asio::any_io_executor Next();
  boost::asio::any_io_executor Executor(size_t i) const;

  // The process-wide pool (hardware threads), started on first use and never
  // torn down.
  static Runtime& Default();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
using WorkerPool = Runtime;

// The executor of the worker running the calling thread, if it is a worker of
// any Runtime.
std::optional<boost::asio::any_io_executor> CurrentExecutor();

// Fault reporting for detached tasks. The reporter receives whole lines that
// start with "[BUG] "; it defaults to writing them to stderr. The logger
// installs itself here; nullptr restores the default. Thread-safe.
using BugReporter = std::function<void(std::string_view line)>;
void SetBugReporter(BugReporter reporter);
// Sends "[BUG] " + what to the reporter.
void ReportBug(std::string_view what);

// Starts task on ex, detached. An exception escaping it is reported through
// the bug reporter and the process keeps running.
void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

namespace detail {
// what() of a caught exception, for fault reports.
std::string DescribeException(std::exception_ptr e);
// A worker of Runtime::Default() for runtime-internal timers: the calling
// thread's own if it is one of them, else the next one.
boost::asio::any_io_executor DefaultTimerExecutor();
boost::asio::awaitable<void> OffloadErased(std::function<void()> fn);
}  // namespace detail

// Runs blocking fn on the separate blocking thread pool and resumes the caller
// on its own executor with fn's result. An exception from fn is rethrown in
// the caller (it is a bug). Not cancellable: the work runs to its end.
template <typename F>
auto Offload(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto offloaded = detail::OffloadErased([&fn] { fn(); });
    co_await std::move(offloaded);
  } else {
    std::optional<R> out;
    auto offloaded = detail::OffloadErased([&fn, &out] { out.emplace(fn()); });
    co_await std::move(offloaded);

    co_return std::move(*out);
  }
}

}  // namespace tarvok::lib::runtime

namespace tarvok {
using lib::runtime::CurrentExecutor;
using lib::runtime::Offload;
using lib::runtime::ReportBug;
using lib::runtime::Runtime;
using lib::runtime::SetBugReporter;
using lib::runtime::Spawn;
using lib::runtime::WorkerPool;
}  // namespace tarvok
