/*
 * Accepts connections and passes them to a callback, on several workers at once where the
 * listening socket can be shared. AcceptLoop picks the layout: a OneLoop per pool worker, each on
 * its own share, or a single loop that places connections on other executors. Each loop keeps its
 * own back-off, and AcceptLoop returns only when the loops it started have ended.
 */
#include "common/net/accept.h"

#include <algorithm>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/future.h"
#include "lib/runtime/runtime.h"

namespace tarvok::common::net {

std::chrono::milliseconds AcceptBackoff::Failed() {
  auto pause = next_;
  // The pause returned is the one from before the doubling; after 640 ms the next would be 1280 ms
  // and is cut to 1000 ms.
  next_ = std::min(next_ * 2, kMax);
  return pause;
}

namespace {

namespace asio = boost::asio;
using lib::runtime::Runtime;

asio::awaitable<void> OneLoop(std::shared_ptr<Listener> listener,
                              std::function<asio::any_io_executor()> conn_executor,
                              std::function<bool()> closed,
                              std::function<void(std::shared_ptr<Conn>)> serve) {
  AcceptBackoff backoff;
  for (;;) {
    Result<std::shared_ptr<Conn>> conn = Fail("not accepted");
    if (conn_executor) {
      auto accept = listener->Accept(conn_executor());
      conn = co_await std::move(accept);
    } else {
      auto accept = listener->Accept();
      conn = co_await std::move(accept);
    }
    if (!conn) {
      // closed() is asked only after a failure, so a connection that was accepted is still served
      // while closing.
      if (closed() || Is(conn.error(), lib::runtime::ErrClosed())) co_return;
      auto pause = lib::runtime::Sleep(backoff.Failed());
      (void)co_await std::move(pause);
      continue;
    }
    backoff.Succeeded();
    serve(std::move(*conn));
  }
}

// The workers of the process-wide pool when ex is one of them.
std::vector<asio::any_io_executor> PoolOf(const asio::any_io_executor& ex) {
  Runtime& pool = Runtime::Default();
  std::vector<asio::any_io_executor> workers;
  bool member = false;
  for (size_t i = 0; i < pool.Size(); ++i) {
    workers.push_back(pool.Executor(i));
    member = member || workers.back() == ex;
  }
  // An empty list tells AcceptLoop that the executor belongs to another pool, so no shares are
  // made.
  if (!member) workers.clear();
  return workers;
}

}  // namespace

asio::awaitable<void> AcceptLoop(std::shared_ptr<Listener> listener,
                                 std::function<asio::any_io_executor()> conn_executor,
                                 std::function<bool()> closed,
                                 std::function<void(std::shared_ptr<Conn>)> serve) {
  std::vector<lib::runtime::Future<void>> others;
  if (conn_executor) {
    auto here = co_await asio::this_coro::executor;
    for (const auto& worker : PoolOf(conn_executor())) {
      // This worker gets no share: it accepts on the listener itself, in the loop started last.
      if (worker == here) continue;
      auto share = listener->Share(worker);
      if (share == nullptr) break;
      // The share's loop gets no conn_executor, so its connections stay on that worker. closed and
      // serve are copied because the later loops need them too.
      others.push_back(lib::runtime::SpawnFuture(worker, OneLoop(share, {}, closed, serve)));
    }
    // Unshared, the connections are spread by handing them over.
    if (others.empty()) {
      auto spread = OneLoop(listener, std::move(conn_executor), closed, serve);
      co_await std::move(spread);
      co_return;
    }
  }
  auto own = OneLoop(listener, {}, closed, serve);
  co_await std::move(own);
  // The other loops are awaited only after this one, which ends when the listener is closed.
  for (auto& other : others) {
    auto ended = other.Get();
    (void)co_await std::move(ended);
  }
}

}  // namespace tarvok::common::net
