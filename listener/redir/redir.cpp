/*
 * Accepts redirected TCP connections and passes each to the tunnel with the destination its client
 * first asked for. New binds the socket and spawns AcceptLoop, which starts one handleRedir
 * coroutine per connection. The listener object is shared by the caller and the loop: Close sets a
 * flag the loop reads, and the loop clears another when it has ended.
 */
#include "listener/redir/redir.h"

#include <atomic>

#include "adapter/inbound/listen.h"
#include "common/net/accept.h"
#include "common/net/tcp.h"
#include "component/keepalive/keepalive.h"
#include "lib/runtime/runtime.h"

namespace tarvok::listener::redir {

namespace {

namespace asio = boost::asio;
using lib::runtime::Runtime;

class listener final : public Listener {
 public:
  listener(std::shared_ptr<common::net::Listener> l, std::string addr)
      : l_(std::move(l)), addr_(std::move(addr)) {}
  std::string Address() const override { return l_->Addr().String(); }
  // The address as configured, so ":0" stays ":0" here while Address() gives the port actually
  // bound.
  std::string RawAddress() const override { return addr_; }
  lib::runtime::Status Close() override {
    // Set before the socket closes, so that a pending accept failing because of the close already
    // finds the flag true.
    closed_.store(true);
    return l_->Close();
  }
  bool Serving() const override { return serving_.load(); }
  std::shared_ptr<common::net::Listener> l_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> serving_{true};
};

asio::awaitable<void> handleRedir(std::shared_ptr<common::net::Conn> conn,
                                  std::shared_ptr<constant::Tunnel> tunnel,
                                  adapter::inbound::Additions additions) {
  // Without a recovered destination there is nothing to dial, so the connection is closed and
  // never reaches the tunnel.
  auto target = parserPacket(*conn);
  if (!target) {
    (void)conn->Close();
    co_return;
  }
  component::keepalive::TCPKeepAlive(*conn);
  auto [c, m] = adapter::inbound::NewSocket(target->Bytes(), conn, constant::Type::kREDIR, additions);
  auto dispatch = tunnel->HandleTCPConn(c, m);
  co_await std::move(dispatch);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<listener> self,
                                 std::shared_ptr<constant::Tunnel> tunnel,
                                 adapter::inbound::Additions additions) {
  auto accept_loop = common::net::AcceptLoop(
      self->l_, [] { return Runtime::Default().Next(); }, [self] { return self->closed_.load(); },
      [tunnel, additions](std::shared_ptr<common::net::Conn> conn) {
        // Taken before the call below because argument evaluation order is unspecified: conn could
        // already be moved from when Executor() is read.
        auto ex = conn->Executor();
        lib::runtime::Spawn(ex, handleRedir(std::move(conn), tunnel, additions));
      });
  co_await std::move(accept_loop);
  // Serving() therefore stays true after Close() until the accept loop has really finished.
  self->serving_.store(false);
}

}  // namespace

lib::runtime::Result<std::shared_ptr<Listener>> New(std::string address,
                                                    std::shared_ptr<constant::Tunnel> tunnel,
                                                    adapter::inbound::Additions additions) {
  // The defaults apply only to an empty list; a caller's own additions replace both.
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-REDIR"), adapter::inbound::WithSpecialRules("")};
  }
  auto addr = adapter::inbound::ListenAddress("tcp", address);
  if (!addr) return lib::runtime::Fail(addr.error());
  auto ex = Runtime::Default().Next();
  auto l = common::net::ListenTCP(ex, *addr);
  if (!l) return lib::runtime::Fail(l.error());
  auto self = std::make_shared<listener>(*l, address);
  lib::runtime::Spawn(ex, AcceptLoop(self, std::move(tunnel), std::move(additions)));
  return std::shared_ptr<Listener>(self);
}

}  // namespace tarvok::listener::redir
