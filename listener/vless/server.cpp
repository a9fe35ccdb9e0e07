#include "listener/vless/server.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "adapter/inbound/listen.h"
#include "common/net/wrappers.h"
#include "component/tls/conn.h"
#include "component/tls/https.h"
#include "component/tls/uconn.h"
#include "lib/runtime/context.h"
#include "lib/runtime/runtime.h"
#include "listener/config/auth_server.h"
#include "listener/http/listeners.h"
#include "listener/http/tls_server.h"
#include "listener/http/websocket_route.h"
#include "listener/sing/sing.h"
#include "listener/vless/service.h"
#include "listener/vmess/mux.h"
#include "log/log.h"
#include "transport/gun/gun.h"
#include "transport/vless/hooks.h"
#include "transport/vmess/http1.h"
#include "transport/vmess/websocket.h"

namespace tarvok::listener::vless {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace tls = component::tls;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Runtime;
using lib::runtime::Status;

// A client that connects and then says nothing (a port scanner, a stalled
// handshake) holds its task only this long.
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::chrono::seconds kRequestTimeout{30};

// What every connection reads; fixed once New has returned.
struct Shared {
  std::shared_ptr<const Service> service;
  // At most one set; none: plain sockets (the encryption alone).
  std::shared_ptr<const tls::TLSContext> openssl;
  std::shared_ptr<const lib::tls::Config> engine;
  std::shared_ptr<reality::Builder> reality;
  std::shared_ptr<transport::vless::ServerDecryption> decryption;
  std::string ws_path;  // empty: no WebSocket
  // With a carrier: the handler of HTTP/2 requests (the gun service, else
  // not found) and the server of the HTTPS listener.
  tls::Handler h2_handler;
  std::shared_ptr<const tls::HttpServer> http;
};

// VLESS on a connection through TLS, REALITY or a carrier: the encryption
// handshake when configured, then the service. Closes what it refuses.
asio::awaitable<void> HandleConn(std::shared_ptr<const Shared> shared, std::shared_ptr<net::Conn> conn) {
  if (shared->decryption) {
    (void)conn->SetReadDeadline(net::DeadlineClock::now() + kRequestTimeout);
    auto handshake = shared->decryption->Handshake(conn);
    auto decrypted = co_await std::move(handshake);
    if (!decrypted) {
      (void)conn->Close();
      co_return;
    }
    conn = std::move(*decrypted);
  }
  const net::Address source = conn->RemoteAddr();
  auto serving = shared->service->NewConnection(Context::Background(), conn, source);
  if (auto st = co_await std::move(serving); !st) {
    log::Debugln("[VLESS] {} refused: {}", source.String(), st.error());
    (void)conn->Close();
  }
}

asio::awaitable<void> HandleGunStream(std::weak_ptr<const Shared> weak, std::shared_ptr<net::Conn> stream) {
  auto shared = weak.lock();
  if (!shared) {
    (void)stream->Close();
    co_return;
  }
  auto handling = HandleConn(std::move(shared), std::move(stream));
  co_await std::move(handling);
}

asio::awaitable<void> NotFound(std::shared_ptr<tls::ResponseWriter> w, std::shared_ptr<tls::Request>) {
  w->WriteHeader(404);
  co_return;
}

// An HTTP/1.1 connection: the WebSocket path carries VLESS; every other
// request is not found.
asio::awaitable<void> HandleHTTP1(std::shared_ptr<const Shared> shared, std::shared_ptr<net::Conn> conn) {
  auto accepting = http::AcceptWebsocket(std::move(conn), shared->ws_path, "[VLESS]");
  auto upgraded = co_await std::move(accepting);
  if (!upgraded) co_return;
  (void)upgraded->SetReadDeadline(net::kNoDeadline);
  auto handling = HandleConn(shared, std::move(upgraded));
  co_await std::move(handling);
}

// HTTP on a connection that TLS did not already sort by ALPN (REALITY, ECH,
// cleartext): HTTP/2 when it negotiated "h2" or opens with the HTTP/2
// preface, else HTTP/1.1.
asio::awaitable<void> ServeHTTP(std::shared_ptr<const Shared> shared, std::shared_ptr<net::Conn> conn) {
  bool h2 = false;
  if (const auto* secured = net::FindCapability<tls::TLSConn>(conn.get())) {
    h2 = secured->State().negotiated_protocol == "h2";
  }
  if (!h2) {
    // "PRI " opens the preface; no HTTP/1.1 method is spelt so.
    std::vector<std::byte> head(4);
    (void)conn->SetReadDeadline(net::DeadlineClock::now() + kRequestTimeout);
    auto reading = net::ReadFull(*conn, std::span(head));
    if (auto st = co_await std::move(reading); !st) {
      (void)conn->Close();
      co_return;
    }
    (void)conn->SetReadDeadline(net::kNoDeadline);
    h2 = std::memcmp(head.data(), "PRI ", 4) == 0;
    conn = net::NewCachedConn(std::move(conn), std::move(head));
  }
  if (h2) {
    auto serving = transport::gun::ServeHTTP2(std::move(conn), shared->h2_handler);
    co_await std::move(serving);
    co_return;
  }
  auto handling = HandleHTTP1(std::move(shared), std::move(conn));
  co_await std::move(handling);
}

// A connection after its TLS or REALITY handshake, or a plain one.
asio::awaitable<void> HandleSecured(std::shared_ptr<const Shared> shared, std::shared_ptr<net::Conn> conn) {
  if (shared->h2_handler) {
    auto serving = ServeHTTP(std::move(shared), std::move(conn));
    co_await std::move(serving);
    co_return;
  }
  auto handling = HandleConn(std::move(shared), std::move(conn));
  co_await std::move(handling);
}

// An accepted socket of a listener whose TLS is ours to run (OpenSSL
// without carriers, or the engine's TLS); REALITY and the HTTPS listener
// hand over connections whose handshake is done.
asio::awaitable<void> HandleAccepted(std::shared_ptr<const Shared> shared, std::shared_ptr<net::Conn> raw) {
  if (!shared->openssl && !shared->engine) {
    auto handling = HandleSecured(std::move(shared), std::move(raw));
    co_await std::move(handling);
    co_return;
  }
  auto secured = shared->engine
                     ? Result<std::shared_ptr<tls::TLSConn>>(tls::NewUServer(raw, shared->engine))
                     : tls::Server(raw, shared->openssl);
  if (!secured) {
    (void)raw->Close();
    co_return;
  }
  std::shared_ptr<tls::TLSConn> conn = std::move(*secured);
  auto [ctx, cancel] = lib::runtime::WithTimeout(Context::Background(), kHandshakeTimeout);
  auto handshake = conn->Handshake(ctx);
  auto shaken = co_await std::move(handshake);
  cancel();
  if (!shaken) {
    (void)conn->Close();
    co_return;
  }
  auto handling = HandleSecured(std::move(shared), std::move(conn));
  co_await std::move(handling);
}

class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(config::VlessServer config) : config_(std::move(config)) {}
  ~Listener() override {
    if (decryption_) decryption_->Close();
  }

  std::vector<net::Address> AddrList() const override { return sockets_.AddrList(); }

  Status Close() override {
    Status last = sockets_.Close();
    std::lock_guard lock(mu_);
    if (decryption_) {
      decryption_->Close();
      decryption_.reset();
    }
    return last;
  }

  std::string Config() const override { return config_.String(); }

  // Opens every address first and starts accepting only when all are open,
  // so a failed start leaves no socket or task behind.
  Status Start(std::shared_ptr<const Shared> shared) {
    auto sockets = http::ListenerGroup::Open(config_.Listen);
    if (!sockets) return Fail(sockets.error());
    const http::ListenerGroup::Sockets& opened = *sockets;
    std::vector<std::shared_ptr<net::Listener>> wrapped;
    for (const auto& raw : opened) {
      // REALITY and the HTTPS listener run the handshakes in tasks of
      // their own; the HTTPS listener also serves HTTP/2 itself and hands
      // out HTTP/1.1 connections.
      if (shared->reality) {
        wrapped.push_back(shared->reality->NewListener(raw));
      } else if (shared->openssl && shared->http) {
        wrapped.push_back(tls::NewListenerForHttps(raw, shared->http, shared->openssl->Config()));
      } else {
        wrapped.push_back(raw);
      }
    }
    sockets_.Hold(wrapped);
    {
      std::lock_guard lock(mu_);
      decryption_ = shared->decryption;
    }
    const bool https = !shared->reality && shared->openssl && shared->http;
    const bool handshaken = shared->reality != nullptr;
    for (const auto& l : wrapped) {
      sockets_.Accept(l, [shared, https, handshaken](std::shared_ptr<net::Conn> c) {
        auto ex = c->Executor();
        if (https) {
          lib::runtime::Spawn(ex, HandleHTTP1(shared, std::move(c)));
        } else if (handshaken) {
          lib::runtime::Spawn(ex, HandleSecured(shared, std::move(c)));
        } else {
          lib::runtime::Spawn(ex, HandleAccepted(shared, std::move(c)));
        }
      });
    }
    return {};
  }

 private:
  const config::VlessServer config_;
  http::ListenerGroup sockets_;
  // Guards decryption_, which Close and Start both touch.
  mutable std::mutex mu_;
  std::shared_ptr<transport::vless::ServerDecryption> decryption_;
};

}  // namespace

Result<std::shared_ptr<constant::MultiAddrListener>> New(std::shared_ptr<constant::Tunnel> tunnel,
                                                         adapter::inbound::Additions additions,
                                                         const config::VlessServer& config) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-VLESS"), adapter::inbound::WithSpecialRules("")};
  }
  // Command 3 carries a VMess-multiplexed session: the shared handler serves
  // its marker with the VMess mux server.
  vmess::InstallMuxServer();
  auto handler = sing::NewListenerHandler(
      {tunnel, constant::Type::kVLESS, std::move(additions), {}, config.MuxOption});
  if (!handler) return Fail(handler.error());
  auto service = std::make_shared<Service>(std::move(*handler));
  std::vector<std::string> names, ids, flows;
  for (const config::VlessUser& u : config.Users.value_or(std::vector<config::VlessUser>{})) {
    names.push_back(u.Username);
    ids.push_back(u.UUID);
    flows.push_back(u.Flow);
  }
  service->UpdateUsers(names, ids, flows);

  auto shared = std::make_shared<Shared>();
  shared->service = std::move(service);
  auto decryption = transport::vless::NewServerDecryption(config.Decryption);
  if (!decryption) return Fail(decryption.error());
  shared->decryption = std::move(*decryption);
  // From here a failure closes the decryption instance made above.
  auto fail = [&shared](Error err) -> Result<std::shared_ptr<constant::MultiAddrListener>> {
    if (shared->decryption) shared->decryption->Close();
    return Fail(std::move(err));
  };

  auto server_tls = http::ServerTLS(http::TLSSettings(config), tunnel);
  if (!server_tls) return fail(server_tls.error());
  if (!server_tls->openssl && !server_tls->engine && !server_tls->reality && !shared->decryption) {
    return fail(Error::New("disallow using Vless without any certificates/reality/decryption config"));
  }
  shared->openssl = std::move(server_tls->openssl);
  shared->reality = std::move(server_tls->reality);
  shared->ws_path = config.WsPath;
  const bool carriers = !config.WsPath.empty() || !config.GrpcServiceName.empty();
  if (server_tls->engine && carriers) {
    // The engine's TLS offers the carriers' protocols by ALPN.
    auto engine = std::make_shared<lib::tls::Config>(*server_tls->engine);
    if (!config.GrpcServiceName.empty()) engine->next_protos.push_back("h2");
    if (!config.WsPath.empty()) engine->next_protos.push_back("http/1.1");
    shared->engine = std::move(engine);
  } else {
    shared->engine = std::move(server_tls->engine);
  }
  if (carriers) {
    std::weak_ptr<const Shared> weak = shared;
    if (!config.GrpcServiceName.empty()) {
      // Weak: the handler is part of what it would keep alive.
      shared->h2_handler = transport::gun::NewServerHandler(
          config.GrpcServiceName,
          [weak](std::shared_ptr<net::Conn> c) { return HandleGunStream(weak, std::move(c)); }, nullptr);
    } else {
      shared->h2_handler = &NotFound;
    }
    auto server = std::make_shared<tls::HttpServer>();
    server->handler = shared->h2_handler;
    shared->http = std::move(server);
  }

  auto listener = std::make_shared<Listener>(config);
  if (Status st = listener->Start(shared); !st) return fail(st.error());
  return std::shared_ptr<constant::MultiAddrListener>(std::move(listener));
}

}  // namespace tarvok::listener::vless
