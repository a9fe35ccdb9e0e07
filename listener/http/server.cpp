/*
 * Opens a listening socket and runs accepted connections through a caller-chosen handler, after a
 * TLS handshake when the layer calls for one. Serve does the setup that can fail, then spawns
 * AcceptLoop, which passes connections to Admit; that filters them and starts a separate task on
 * the connection's own executor. The caller and the loop share one listener object: Close raises a
 * flag that the loop's stop check reads, and the loop reports its own end through a second flag.
 */
#include "listener/http/server.h"

#include "adapter/inbound/listen.h"
#include "common/net/accept.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/context.h"
#include "listener/auth/auth.h"
#include "listener/tls/server.h"

namespace tarvok::listener::http {

namespace {

namespace asio = boost::asio;
using lib::runtime::Runtime;

class listener final : public Listener, public std::enable_shared_from_this<listener> {
 public:
  listener(std::shared_ptr<common::net::Listener> l, std::string addr)
      : l_(std::move(l)), addr_(std::move(addr)) {}
  // Asks the socket for its address, while RawAddress returns the configured text unchanged.
  std::string Address() const override { return l_->Addr().String(); }
  std::string RawAddress() const override { return addr_; }
  lib::runtime::Status Close() override {
    // Set before the socket closes, so an accept that fails because of the close already finds the
    // stop check true.
    closed_.store(true);
    return l_->Close();
  }

  // Stays true after Close until the accept loop has really returned.
  bool Serving() const override { return !loop_ended_.load(); }

  std::shared_ptr<common::net::Listener> l_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> loop_ended_{false};
};

// The TLS handshake runs in the connection's own task, so a slow client
// never holds up the accept loop.
asio::awaitable<void> ServeTLS(std::shared_ptr<common::net::Conn> conn, tls::Layer layer,
                               std::shared_ptr<constant::Tunnel> tunnel,
                               std::shared_ptr<component::auth::AuthStore> store,
                               adapter::inbound::Additions additions, ConnHandler handler) {
  auto securing = tls::Secure(std::move(layer), std::move(conn), std::chrono::seconds(10));
  auto secured = co_await std::move(securing);
  // A failed handshake ends only this task; the handler never sees the connection.
  if (!secured) co_return;
  auto serve = handler(std::move(*secured), tunnel, store, additions);
  co_await std::move(serve);
}

// Takes one accepted connection: the LAN check and the skip-auth list,
// then a task of its own.
void Admit(std::shared_ptr<common::net::Conn> conn, const tls::Layer& layer,
           const std::shared_ptr<constant::Tunnel>& tunnel,
           const std::shared_ptr<component::auth::AuthStore>& store,
           const adapter::inbound::Additions& additions, bool is_default, const ConnHandler& handler) {
  // A copy for this connection, so skipping authentication for one remote address leaves the store
  // of later connections alone.
  auto conn_store = store;
  // The second test matters when a server has its own additions but no AuthStore: is_default is
  // false, yet Serve filled in the default store, so the address checks still apply.
  if (is_default || store == auth::DefaultAuthStore()) {
    auto remote = conn->RemoteAddr();
    if (!adapter::inbound::IsRemoteAddrDisAllowed(remote)) {
      (void)conn->Close();
      return;
    }
    if (adapter::inbound::SkipAuthRemoteAddr(remote)) conn_store = auth::NilAuthStore();
  }
  auto ex = conn->Executor();
  if (layer.openssl || layer.engine) {
    lib::runtime::Spawn(ex, ServeTLS(conn, layer, tunnel, conn_store, additions, handler));
  } else {
    lib::runtime::Spawn(ex, handler(conn, tunnel, conn_store, additions));
  }
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<listener> self, tls::Layer layer,
                                 std::shared_ptr<constant::Tunnel> tunnel,
                                 std::shared_ptr<component::auth::AuthStore> store,
                                 adapter::inbound::Additions additions, bool is_default,
                                 ConnHandler handler) {
  // The callbacks hold self and copies of the settings, so the loop does not depend on the caller
  // keeping the listener.
  auto accept_loop = common::net::AcceptLoop(
      self->l_, [] { return Runtime::Default().Next(); }, [self] { return self->closed_.load(); },
      [layer, tunnel, store, additions, is_default, handler](std::shared_ptr<common::net::Conn> c) {
        Admit(std::move(c), layer, tunnel, store, additions, is_default, handler);
      });
  co_await std::move(accept_loop);
  self->loop_ended_.store(true);
}

}  // namespace

lib::runtime::Result<std::shared_ptr<Listener>> Serve(const AuthServer& server,
                                                      std::shared_ptr<constant::Tunnel> tunnel,
                                                      adapter::inbound::Additions additions,
                                                      std::string default_name,
                                                      ConnHandler handler) {
  // Must be read before the defaults are filled in below, since additions is not empty afterwards.
  bool is_default = additions.empty();
  if (is_default) {
    additions = {adapter::inbound::WithInName(std::move(default_name)),
                 adapter::inbound::WithSpecialRules("")};
  }
  auto ex = Runtime::Default().Next();
  auto l = adapter::inbound::Listen(ex, "tcp", server.Listen);
  if (!l) return lib::runtime::Fail(l.error());
  auto layer = tls::NewLayer(server, tunnel);
  // The socket is already open here, so it is closed before the error is returned.
  if (!layer) {
    (void)(*l)->Close();
    return lib::runtime::Fail(layer.error());
  }
  std::shared_ptr<common::net::Listener> socket = *l;
  // REALITY hands over connections whose handshake is done.
  if (layer->reality) socket = layer->reality->NewListener(socket);
  // Built on the possibly wrapped socket, so accepting, Address and Close all go through the
  // wrapper. The spawned loop holds a reference too: dropping the returned pointer does not stop
  // it, Close does.
  auto self = std::make_shared<listener>(socket, server.Listen);
  auto store = server.AuthStore ? server.AuthStore : auth::DefaultAuthStore();
  lib::runtime::Spawn(ex, AcceptLoop(self, *layer, std::move(tunnel), std::move(store),
                                     std::move(additions), is_default, std::move(handler)));
  return std::shared_ptr<Listener>(self);
}

// The name given here is used only when additions is empty.
lib::runtime::Result<std::shared_ptr<Listener>> NewWithConfig(
    const AuthServer& server, std::shared_ptr<constant::Tunnel> tunnel,
    adapter::inbound::Additions additions) {
  return Serve(server, std::move(tunnel), std::move(additions), "DEFAULT-HTTP", HandleConn);
}

}  // namespace tarvok::listener::http
