#include "common/net/relay.h"

#include <boost/asio/this_coro.hpp>

#include "common/net/copy.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"

namespace tarvok::common::net {

namespace {

// The half-close: a write shutdown on c or on a connection it wraps; c is
// closed outright when no connection of the chain can shut down writing.
void CloseWrite(const std::shared_ptr<Conn>& c) {
  if (auto* wc = FindCapability<WriteCloser>(c.get())) {
    (void)wc->CloseWrite();
    return;
  }
  (void)c->Close();
}

// How a direction's end shows on dst: a clean end of stream is passed on as
// a half-close, a failure closes dst.
void EndDirection(const std::shared_ptr<Conn>& dst, const CopyResult& r) {
  if (r.err) {
    (void)dst->Close();
  } else {
    CloseWrite(dst);
  }
}

// The direction that runs in a task of its own; done is set when it ends,
// however it ends. A throw (a bug) closes both sides, so the other direction
// ends too, and is reported by the task. The copy is awaited here directly,
// not through a coroutine of its own per direction: an idle relayed
// connection keeps one frame less on each side.
boost::asio::awaitable<void> SpawnedDirection(std::shared_ptr<Conn> dst, std::shared_ptr<Conn> src,
                                              lib::runtime::Event done) {
  try {
    auto copy = Copy(dst, src);
    auto r = co_await std::move(copy);
    EndDirection(dst, r);
  } catch (...) {
    (void)dst->Close();
    (void)src->Close();
    done.Set();
    throw;
  }
  done.Set();
}

}  // namespace

// One direction runs in this coroutine, the other in a task of its own: an
// idle relayed connection then keeps one spawned frame and an event, where a
// parallel group of the two kept two spawned frames and the group's state.
boost::asio::awaitable<void> Relay(std::shared_ptr<Conn> left, std::shared_ptr<Conn> right) {
  lib::runtime::Event other_done;
  auto ex = co_await boost::asio::this_coro::executor;
  lib::runtime::Spawn(ex, SpawnedDirection(left, right, other_done));
  try {
    auto copy = Copy(right, left);
    auto r = co_await std::move(copy);
    EndDirection(right, r);
  } catch (...) {
    (void)left->Close();
    (void)right->Close();
    throw;
  }
  auto other = other_done.Wait();
  (void)co_await std::move(other);
  (void)left->Close();
  (void)right->Close();
}

}  // namespace tarvok::common::net
