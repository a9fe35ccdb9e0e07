#include "lib/runtime/runtime.h"

#include "lib/runtime/bug.h"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvok::lib::runtime {

namespace asio = boost::asio;

namespace {

thread_local const asio::io_context* tls_worker_context = nullptr;
thread_local const Runtime* tls_worker_runtime = nullptr;

std::mutex& ReporterMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const BugReporter>& ReporterSlot() {
  static std::shared_ptr<const BugReporter> reporter;
  return reporter;
}

}  // namespace

struct Runtime::Impl {
  struct Worker {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<size_t> next{0};
  std::mutex mu;  // Start/Stop
  bool running = false;
};

Runtime::Runtime(size_t workers) : impl_(std::make_unique<Impl>()) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < workers; ++i) impl_->workers.push_back(std::make_unique<Impl::Worker>());
}

Runtime::~Runtime() { Stop(); }

void Runtime::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->running) return;
  impl_->running = true;
  for (auto& w : impl_->workers) {
    w->io.restart();
    w->guard.emplace(w->io.get_executor());
    w->thread = std::thread([this, io = &w->io] {
      tls_worker_context = io;
      tls_worker_runtime = this;
      io->run();
      tls_worker_context = nullptr;
      tls_worker_runtime = nullptr;
    });
  }
}

void Runtime::Stop() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->running) return;
  for (auto& w : impl_->workers) {
    if (tls_worker_context == &w->io) {
      throw std::logic_error("Runtime::Stop called from one of its own workers");
    }
  }
  for (auto& w : impl_->workers) {
    w->guard.reset();
    w->io.stop();
  }
  for (auto& w : impl_->workers) w->thread.join();
  impl_->running = false;
}

size_t Runtime::Size() const { return impl_->workers.size(); }

asio::any_io_executor Runtime::Next() {
  size_t i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->workers.size();
  return impl_->workers[i]->io.get_executor();
}

asio::any_io_executor Runtime::Executor(size_t i) const {
  return impl_->workers.at(i)->io.get_executor();
}

Runtime& Runtime::Default() {
  // Never destroyed: tasks may still run while static destructors do.
  static Runtime* rt = [] {
    auto* r = new Runtime();
    r->Start();
    return r;
  }();
  return *rt;
}

std::optional<asio::any_io_executor> CurrentExecutor() {
  if (!tls_worker_context) return std::nullopt;
  // The io_context is only read through its executor, which is thread-safe.
  return const_cast<asio::io_context*>(tls_worker_context)->get_executor();
}

void SetBugReporter(BugReporter reporter) {
  std::shared_ptr<const BugReporter> next;
  if (reporter) next = std::make_shared<const BugReporter>(std::move(reporter));
  std::lock_guard lock(ReporterMutex());
  ReporterSlot() = std::move(next);
}

void ReportBug(std::string_view what) {
  std::string line = "[BUG] ";
  line += what;
  std::shared_ptr<const BugReporter> reporter;
  {
    std::lock_guard lock(ReporterMutex());
    reporter = ReporterSlot();
  }
  if (reporter) {
    (*reporter)(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) ReportBug("task ended with an exception: " + detail::DescribeException(e));
  });
}

std::string DescribeException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && symbols != nullptr; ++i) {
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);
  return out;
}

namespace detail {

// The runtime's own spelling, kept for the runtime's internal headers.
std::string DescribeException(std::exception_ptr e) { return runtime::DescribeException(e); }

asio::any_io_executor DefaultTimerExecutor() {
  Runtime& rt = Runtime::Default();
  if (tls_worker_runtime == &rt) return *CurrentExecutor();
  return rt.Next();
}

namespace {

asio::thread_pool& BlockingPool() {
  // Blocking work (file scans, database transactions) is mostly I/O bound, so
  // the pool is wider than the CPU count. Never destroyed, like Default().
  static asio::thread_pool* pool =
      new asio::thread_pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

struct InitiateOffload {
  template <typename Handler>
  void operator()(Handler handler, std::function<void()> fn) const {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(BlockingPool(), [handler = std::move(handler), work = std::move(work),
                                fn = std::move(fn)]() mutable {
      std::exception_ptr e;
      try {
        fn();
      } catch (...) {
        e = std::current_exception();
      }
      fn = nullptr;
      // Everything that belongs to the caller's side (the work count, the
      // exception) travels with the completion, so nothing of it is touched
      // here once the caller may have resumed.
      auto target = work.get_executor();
      asio::post(target, [handler = std::move(handler), work = std::move(work),
                          e = std::move(e)]() mutable { std::move(handler)(std::move(e)); });
    });
  }
};

}  // namespace

asio::awaitable<void> OffloadErased(std::function<void()> fn) {
  // A non-null exception_ptr completion is rethrown here by use_awaitable.
  auto offloaded = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      InitiateOffload{}, asio::use_awaitable, std::move(fn));
  co_await std::move(offloaded);

}

}  // namespace detail

}  // namespace tarvok::lib::runtime
