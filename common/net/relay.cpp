#include "common/net/relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/copy.h"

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

boost::asio::awaitable<void> Direction(std::shared_ptr<Conn> dst, std::shared_ptr<Conn> src) {
  auto r = co_await Copy(dst, src);
  if (r.err) {
    (void)dst->Close();
  } else {
    CloseWrite(dst);
  }
}

}  // namespace

boost::asio::awaitable<void> Relay(std::shared_ptr<Conn> left, std::shared_ptr<Conn> right) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  try {
    co_await (Direction(right, left) && Direction(left, right));
  } catch (...) {
    (void)left->Close();
    (void)right->Close();
    throw;
  }
  (void)left->Close();
  (void)right->Close();
}

}  // namespace tarvok::common::net
