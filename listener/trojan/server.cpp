#include "listener/trojan/server.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "adapter/inbound/listen.h"
#include "component/tls/conn.h"
#include "component/tls/https.h"
#include "component/tls/uconn.h"
#include "lib/mux/smux/smux.h"
#include "lib/runtime/context.h"
#include "lib/runtime/runtime.h"
#include "listener/config/auth_server.h"
#include "listener/http/listeners.h"
#include "listener/http/tls_server.h"
#include "listener/http/websocket_route.h"
#include "listener/sing/sing.h"
#include "log/log.h"
#include "transport/gun/gun.h"
#include "transport/mux/pump.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/trojan/conn.h"
#include "transport/vmess/http1.h"
#include "transport/vmess/websocket.h"

namespace tarvok::listener::trojan {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace tls = component::tls;
namespace trojan = transport::trojan;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Runtime;
using lib::runtime::Status;

// A client that connects and then says nothing (a port scanner, a stalled
// handshake) holds its task only this long.
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::chrono::seconds kRequestTimeout{30};

Error NotSupported(std::string_view what) {
  return Error::New(fmt::format("{} is not supported in this build", what));
}

// What every connection reads; fixed once New has returned.
struct Shared {
  std::map<std::string, std::string> keys;  // Trojan key -> user name
  std::shared_ptr<sing::ListenerHandler> handler;
  http::ServerLayer tls;  // neither set: the Shadowsocks layer alone
  std::shared_ptr<const transport::shadowsocks::core::Cipher> ss_cipher;
  std::string ws_path;  // empty: no WebSocket
  std::string grpc_service;
  // With a carrier: the HTTP server of the HTTPS listener.
  std::shared_ptr<const tls::HttpServer> http;
};

bool IsCRLF(std::span<const uint8_t, 2> b) { return b[0] == '\r' && b[1] == '\n'; }

asio::awaitable<void> ServeSession(std::shared_ptr<const Shared> shared,
                                   std::shared_ptr<net::Conn> conn, std::string user);

// One request: a connection's, after the key, or one stream's of a
// multiplexed session (top false: no CR LF, no nested session). Closes the
// stream it does not hand on.
asio::awaitable<void> HandleRequest(std::shared_ptr<const Shared> shared,
                                    std::shared_ptr<net::Conn> conn, std::string user, bool top) {
  auto reading = trojan::ReadRequest(conn, false);
  auto request = co_await std::move(reading);
  if (!request) {
    (void)conn->Close();
    co_return;
  }
  if (top) {
    std::array<uint8_t, 2> crlf;
    auto tail = net::ReadRest(*conn, crlf);
    auto st = co_await std::move(tail);
    if (!st || !IsCRLF(crlf)) {
      (void)conn->Close();
      co_return;
    }
    (void)conn->SetReadDeadline(net::kNoDeadline);
  }
  switch (request->command) {
    case trojan::kCommandTCP: {
      auto bytes = request->target.Bytes();
      auto handling = shared->handler->HandleSocket(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                                    conn, {adapter::inbound::WithInUser(user)});
      co_await std::move(handling);
      co_return;
    }
    case trojan::kCommandUDP: {
      Context ctx = sing::WithUser(sing::WithInAddr(Context::Background(), conn->LocalAddr()), user);
      // Every datagram goes to its own frame's address; the request's target
      // names only the first.
      sing::ProtocolMetadata md{"trojan", conn->RemoteAddr(),
                                trojan::ToAddress(request->target, "udp")};
      auto association =
          shared->handler->NewPacketConnection(ctx, trojan::NewPacketConn(conn, true), std::move(md));
      auto ended = co_await std::move(association);
      if (!ended) log::Debugln("[Trojan] UDP association of {} ended: {}", user, ended.error());
      co_return;
    }
    case trojan::kCommandMux:
      if (top) {
        auto session = ServeSession(shared, conn, std::move(user));
        co_await std::move(session);
        co_return;
      }
      [[fallthrough]];
    default:
      (void)conn->Close();
      co_return;
  }
}

asio::awaitable<void> ServeSession(std::shared_ptr<const Shared> shared,
                                   std::shared_ptr<net::Conn> conn, std::string user) {
  lib::mux::smux::Config cfg;
  cfg.version = 1;
  cfg.client = false;
  cfg.max_frame = 32768;
  cfg.max_receive_buffer = 4194304;
  cfg.stream_window = 65536;
  auto pump = transport::mux::Pump::Start(conn, lib::mux::smux::NewSession(cfg), {});
  auto ex = conn->Executor();
  for (;;) {
    auto accepting = pump->Accept();
    auto stream = co_await std::move(accepting);
    if (!stream) break;
    lib::runtime::Spawn(ex, HandleRequest(shared, std::move(*stream), user, false));
  }
  pump->Close();
}

// A connection through the TLS (or Shadowsocks-only) layer and the
// carriers: the Shadowsocks layer when on, the key, then the request.
asio::awaitable<void> HandleTrojan(std::shared_ptr<const Shared> shared,
                                   std::shared_ptr<net::Conn> conn) {
  if (shared->ss_cipher) conn = shared->ss_cipher->StreamConn(std::move(conn));
  (void)conn->SetReadDeadline(net::DeadlineClock::now() + kRequestTimeout);
  std::array<uint8_t, trojan::kKeyLength + 2> head;
  auto key_read = net::ReadFull(*conn, std::span(head).first(trojan::kKeyLength));
  auto got_key = co_await std::move(key_read);
  auto user = got_key ? shared->keys.find(std::string(reinterpret_cast<const char*>(head.data()),
                                                      trojan::kKeyLength))
                      : shared->keys.end();
  if (user == shared->keys.end()) {
    // Nothing is sent back: a prober learns nothing from a wrong key.
    (void)conn->Close();
    co_return;
  }
  auto crlf_read = net::ReadRest(*conn, std::span(head).subspan(trojan::kKeyLength, 2));
  auto st = co_await std::move(crlf_read);
  // A request that is not well formed is refused like a wrong key: the
  // key alone must not be enough to get through.
  if (!st || !IsCRLF(std::span(head).subspan<trojan::kKeyLength, 2>())) {
    (void)conn->Close();
    co_return;
  }
  auto handling = HandleRequest(shared, conn, user->second, true);
  co_await std::move(handling);
}

asio::awaitable<void> HandleGunStream(std::weak_ptr<const Shared> weak,
                                      std::shared_ptr<net::Conn> stream) {
  auto shared = weak.lock();
  if (!shared) {
    (void)stream->Close();
    co_return;
  }
  auto handling = HandleTrojan(std::move(shared), std::move(stream));
  co_await std::move(handling);
}

asio::awaitable<void> NotFound(std::shared_ptr<tls::ResponseWriter> w,
                               std::shared_ptr<tls::Request>) {
  w->WriteHeader(404);
  co_return;
}

// An accepted connection of a listener without carriers: its TLS, if the
// layer has one still to do, then Trojan.
asio::awaitable<void> HandleConn(std::shared_ptr<const Shared> shared,
                                 std::shared_ptr<net::Conn> raw) {
  auto securing = http::Secure(shared->tls, std::move(raw), kHandshakeTimeout);
  auto conn = co_await std::move(securing);
  if (!conn) co_return;
  auto handling = HandleTrojan(shared, std::move(*conn));
  co_await std::move(handling);
}

// An HTTP/1.1 connection of the HTTPS listener (after TLS): the WebSocket
// path carries Trojan; every other request is not found.
asio::awaitable<void> HandleHTTP1(std::shared_ptr<const Shared> shared,
                                  std::shared_ptr<net::Conn> conn) {
  auto accepting = http::AcceptWebsocket(std::move(conn), shared->ws_path, "[Trojan]");
  auto upgraded = co_await std::move(accepting);
  if (!upgraded) co_return;
  auto handling = HandleTrojan(shared, std::move(upgraded));
  co_await std::move(handling);
}

class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(config::TrojanServer config) : config_(std::move(config)) {}

  std::vector<net::Address> AddrList() const override { return sockets_.AddrList(); }

  Status Close() override { return sockets_.Close(); }

  std::string Config() const override { return config_.String(); }

  // Opens every address first and starts accepting only when all are open,
  // so a failed start leaves no socket or task behind.
  Status Start(std::shared_ptr<const Shared> shared) {
    auto sockets = http::ListenerGroup::Open(config_.Listen);
    if (!sockets) return Fail(sockets.error());
    const http::ListenerGroup::Sockets& opened = *sockets;
    sockets_.Hold(opened);
    for (const auto& raw : opened) {
      // With a carrier the HTTPS listener does TLS and serves HTTP/2 (gun)
      // itself, handing out HTTP/1.1 connections (WebSocket).
      std::shared_ptr<net::Listener> l = shared->http ? http::WrapHTTPSListener(shared->tls, raw, shared->http)
                                                      : http::WrapListener(shared->tls, raw);
      sockets_.Accept(l, [shared](std::shared_ptr<net::Conn> c) {
        auto ex = c->Executor();
        if (shared->http) {
          lib::runtime::Spawn(ex, HandleHTTP1(shared, std::move(c)));
        } else {
          lib::runtime::Spawn(ex, HandleConn(shared, std::move(c)));
        }
      });
    }
    return {};
  }

 private:
  const config::TrojanServer config_;
  http::ListenerGroup sockets_;
};

}  // namespace

Result<std::shared_ptr<constant::MultiAddrListener>> New(std::shared_ptr<constant::Tunnel> tunnel,
                                                         adapter::inbound::Additions additions,
                                                         const config::TrojanServer& config) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-TROJAN"),
                 adapter::inbound::WithSpecialRules("")};
  }
  auto shared = std::make_shared<Shared>();
  auto handler = sing::NewListenerHandler(
      {tunnel, constant::Type::kTROJAN, std::move(additions), {}, config.MuxOption});
  if (!handler) return Fail(handler.error());
  shared->handler = std::move(*handler);

  for (const config::TrojanUser& u : config.Users.value_or(std::vector<config::TrojanUser>{})) {
    auto [it, added] = shared->keys.emplace(transport::trojan::Key(u.Password), u.Username);
    if (!added) {
      log::Warnln("[Trojan] users {} and {} have the same password; connections with it count as {}",
                  it->second, u.Username, it->second);
    }
  }

  if (config.TrojanSSOption.Enabled) {
    if (config.TrojanSSOption.Password.empty()) return Fail("empty password");
    std::string method = config.TrojanSSOption.Method.empty() ? "AES-128-GCM" : config.TrojanSSOption.Method;
    auto cipher = transport::shadowsocks::core::PickCipher(method, {}, config.TrojanSSOption.Password);
    if (!cipher) return Fail(cipher.error());
    shared->ss_cipher = std::move(*cipher);
  }
  auto server_tls = http::ServerTLS(http::TLSSettings(config), tunnel);
  if (!server_tls) return Fail(server_tls.error());
  if (!server_tls->openssl && !server_tls->engine && !server_tls->reality && !shared->ss_cipher) {
    return Fail("disallow using Trojan without both certificates/reality/ss config");
  }
  shared->tls = std::move(*server_tls);
  shared->ws_path = config.WsPath;
  shared->grpc_service = config.GrpcServiceName;
  if (!shared->ws_path.empty() || !shared->grpc_service.empty()) {
    if (!shared->tls.openssl && !shared->tls.reality) {
      return Fail(NotSupported("ws-path or grpc-service-name without a certificate or reality-config, or with ech-key"));
    }
    auto server = std::make_shared<tls::HttpServer>();
    if (!shared->grpc_service.empty()) {
      // Weak: the server is part of what it would keep alive.
      std::weak_ptr<const Shared> weak = shared;
      server->handler = transport::gun::NewServerHandler(
          shared->grpc_service,
          [weak](std::shared_ptr<net::Conn> c) { return HandleGunStream(weak, std::move(c)); },
          nullptr);
    } else {
      server->handler = &NotFound;
    }
    shared->http = std::move(server);
  }

  auto listener = std::make_shared<Listener>(config);
  if (Status st = listener->Start(std::move(shared)); !st) return Fail(st.error());
  return std::shared_ptr<constant::MultiAddrListener>(std::move(listener));
}

}  // namespace tarvok::listener::trojan
