#include "common/net/accept.h"

#include <algorithm>

#include "lib/runtime/context.h"

namespace tarvok::common::net {

std::chrono::milliseconds AcceptBackoff::Failed() {
  auto pause = next_;
  next_ = std::min(next_ * 2, kMax);
  return pause;
}

boost::asio::awaitable<void> AcceptLoop(
    std::shared_ptr<Listener> listener,
    std::function<boost::asio::any_io_executor()> conn_executor, std::function<bool()> closed,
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
      if (closed() || Is(conn.error(), lib::runtime::ErrClosed())) co_return;
      auto pause = lib::runtime::Sleep(backoff.Failed());
      (void)co_await std::move(pause);
      continue;
    }
    backoff.Succeeded();
    serve(std::move(*conn));
  }
}

}  // namespace tarvok::common::net
