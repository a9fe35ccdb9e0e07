#include "listener/vmess/server.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "adapter/inbound/listen.h"
#include "common/utils/kept.h"
#include "component/tls/http.h"
#include "lib/runtime/context.h"
#include "lib/runtime/runtime.h"
#include "listener/config/auth_server.h"
#include "listener/http/listeners.h"
#include "listener/http/tls_server.h"
#include "listener/sing/sing.h"
#include "listener/vmess/mux.h"
#include "listener/vmess/service.h"
#include "log/log.h"
#include "transport/gun/gun.h"
#include "transport/vmess/http1.h"
#include "transport/vmess/websocket.h"

namespace tarvok::listener::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace tls = component::tls;
using lib::runtime::Context;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Runtime;
using lib::runtime::Status;

constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::chrono::seconds kRequestTimeout{30};

// What every connection reads; fixed once New has returned.
struct Shared {
  std::shared_ptr<Service> service;
  http::ServerLayer tls;
  std::string ws_path;  // empty: no WebSocket
  // With a carrier: the HTTP server of the port.
  std::shared_ptr<const tls::HttpServer> http;
};

asio::awaitable<void> Serve(std::shared_ptr<const Shared> shared, std::shared_ptr<net::Conn> conn,
                            adapter::inbound::Additions additions) {
  Context ctx = sing::WithAdditions(Context::Background(), std::move(additions));
  sing::ProtocolMetadata md{"vmess", conn->RemoteAddr(), {}};
  auto serving = shared->service->NewConnection(ctx, conn, std::move(md));
  auto st = co_await std::move(serving);
  // A refused request is closed without a word, and nothing is logged: a
  // prober could otherwise fill the log.
  if (!st) (void)conn->Close();
}

asio::awaitable<void> HandleGunStream(std::weak_ptr<const Shared> weak,
                                      std::shared_ptr<net::Conn> stream) {
  auto shared = weak.lock();
  if (!shared) {
    (void)stream->Close();
    co_return;
  }
  auto serving = Serve(shared, std::move(stream), {});
  co_await std::move(serving);
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The WebSocket router as HTTP/2 streams meet it: there is no upgrade on
// them, so its own path fails as an upgrade without a connection would.
asio::awaitable<void> RouterH2(std::string ws_path, std::shared_ptr<tls::ResponseWriter> w,
                               std::shared_ptr<tls::Request> r) {
  if (ws_path.empty() || PathOf(r->target) != ws_path) {
    w->WriteHeader(404);
    co_return;
  }
  w->WriteHeader(500);
  const std::string& text = transport::vmess::ErrNoHijack().Message();
  auto writing = w->Write(std::as_bytes(std::span(text)));
  (void)co_await std::move(writing);
}

asio::awaitable<void> Answer(std::shared_ptr<net::Conn> conn, std::string_view status,
                             std::string_view body) {
  std::string reply = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
  auto writing = conn->Write(std::as_bytes(std::span(reply)));
  (void)co_await std::move(writing);
  (void)conn->Close();
}

// An HTTP/1.1 connection of the carrier port (after TLS): the WebSocket
// path carries VMess; everything else is not found.
asio::awaitable<void> HandleHTTP1(std::shared_ptr<const Shared> shared,
                                  std::shared_ptr<net::Conn> conn) {
  (void)conn->SetReadDeadline(net::DeadlineClock::now() + kRequestTimeout);
  auto reading = transport::vmess::ReadRequestHead(conn);
  auto request = co_await std::move(reading);
  if (!request) {
    (void)conn->Close();
    co_return;
  }
  if (shared->ws_path.empty() || PathOf(request->head.target) != shared->ws_path) {
    auto answer = Answer(request->conn, "404 Not Found", "404 page not found\n");
    co_await std::move(answer);
    co_return;
  }
  auto writer = transport::vmess::NewHTTP1ResponseWriter(request->conn);
  auto upgrade = transport::vmess::StreamUpgradedWebsocketConn(
      writer, request->head, {.MaxEarlyData = transport::vmess::kServerMaxEarlyData});
  auto upgraded = co_await std::move(upgrade);
  if (!upgraded) {
    auto answer = Answer(request->conn, "500 Internal Server Error", upgraded.error().Message());
    co_await std::move(answer);
    co_return;
  }
  (void)(*upgraded)->SetReadDeadline(net::kNoDeadline);
  auto serving = Serve(shared, std::move(*upgraded), {});
  co_await std::move(serving);
}

// A connection of a port without carriers: its TLS, when the layer has one
// still to do, then VMess.
asio::awaitable<void> HandleRaw(std::shared_ptr<const Shared> shared,
                                std::shared_ptr<net::Conn> raw) {
  auto securing = http::Secure(shared->tls, std::move(raw), kHandshakeTimeout);
  auto conn = co_await std::move(securing);
  if (!conn) co_return;
  // Accepted connections carry no additions of their own.
  auto serving = Serve(shared, std::move(*conn), {});
  co_await std::move(serving);
}

class ListenerImpl final : public Listener {
 public:
  ListenerImpl(config::VmessServer config, std::shared_ptr<Service> service)
      : config_(std::move(config)), service_(std::move(service)) {}

  std::vector<net::Address> AddrList() const override { return sockets_.AddrList(); }

  Status Close() override {
    Status last = sockets_.Close();
    service_->Close();
    return last;
  }

  std::string Config() const override { return config_.String(); }
  std::string RedactedConfig() const override { return config_.Redacted(); }

  asio::awaitable<void> HandleConn(std::shared_ptr<net::Conn> conn,
                                   adapter::inbound::Additions additions) override {
    auto shared = shared_.lock();
    if (!shared) {
      (void)conn->Close();
      co_return;
    }
    auto serving = Serve(std::move(shared), std::move(conn), std::move(additions));
    co_await std::move(serving);
  }

  // Opens every address first and starts accepting only when all are open,
  // so a failed start leaves no socket or task behind.
  Status Start(std::shared_ptr<const Shared> shared) {
    shared_ = shared;
    auto sockets = http::ListenerGroup::Open(config_.Listen);
    if (!sockets) return Fail(sockets.error());
    const http::ListenerGroup::Sockets& opened = *sockets;
    sockets_.Hold(opened);
    for (const auto& raw : opened) {
      // With a carrier the listener does TLS and serves HTTP/2 (gun)
      // itself, handing out HTTP/1.1 connections (WebSocket).
      std::shared_ptr<net::Listener> l = shared->http
                                             ? http::WrapHTTPSListener(shared->tls, raw, shared->http)
                                             : http::WrapListener(shared->tls, raw);
      sockets_.Accept(l, [shared](std::shared_ptr<net::Conn> c) {
        auto ex = c->Executor();
        if (shared->http) {
          lib::runtime::Spawn(ex, HandleHTTP1(shared, std::move(c)));
        } else {
          lib::runtime::Spawn(ex, HandleRaw(shared, std::move(c)));
        }
      });
    }
    // The connections hold the shared state; the listener only lends it to
    // HandleConn callers while they run.
    holder_ = std::move(shared);
    return {};
  }

 private:
  const config::VmessServer config_;
  const std::shared_ptr<Service> service_;
  std::shared_ptr<const Shared> holder_;
  std::weak_ptr<const Shared> shared_;
  http::ListenerGroup sockets_;
};

}  // namespace

namespace {

// The replay set of a set of users, kept over a re-creation with the same
// users (a reload that changed something else), so that requests recorded
// before it are not taken again after it.
std::shared_ptr<lib::vmess::ReplaySet> ReplaySetFor(std::vector<std::string> ids) {
  static common::utils::Kept<lib::vmess::ReplaySet> kept(4);
  std::ranges::sort(ids);
  std::string joined;
  for (const auto& id : ids) joined += id + "\n";
  return kept.Get(common::utils::KeptKey({"vmess", joined}),
                  [] { return std::make_shared<lib::vmess::ReplaySet>(); });
}

}  // namespace

Result<std::shared_ptr<Listener>> New(const config::VmessServer& config,
                                      std::shared_ptr<constant::Tunnel> tunnel,
                                      adapter::inbound::Additions additions) {
  InstallMuxServer();
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-VMESS"),
                 adapter::inbound::WithSpecialRules("")};
  }
  auto handler = sing::NewListenerHandler(
      {tunnel, constant::Type::kVMESS, additions, {}, config.MuxOption});
  if (!handler) return Fail(handler.error());

  std::vector<std::string> names, ids;
  std::vector<int> alter_ids;
  for (const config::VmessUser& u : config.Users.value_or(std::vector<config::VmessUser>{})) {
    names.push_back(u.Username);
    ids.push_back(u.UUID);
    alter_ids.push_back(static_cast<int>(std::clamp<int64_t>(u.AlterID, -1, 65535)));
  }
  ServiceOptions options;
  options.replay = ReplaySetFor(ids);
  auto service = NewService(*handler, std::move(options));
  if (Status st = service->UpdateUsers(std::move(names), std::move(ids), std::move(alter_ids)); !st) {
    return Fail(st.error());
  }

  // Without a certificate the ECH keys are not used.
  auto server_tls = http::ServerTLS(http::TLSSettings(config), tunnel);
  if (!server_tls) return Fail(server_tls.error());

  auto shared = std::make_shared<Shared>();
  shared->service = service;
  shared->tls = std::move(*server_tls);
  shared->ws_path = config.WsPath;
  if (!config.WsPath.empty() || !config.GrpcServiceName.empty()) {
    auto server = std::make_shared<tls::HttpServer>();
    tls::Handler router = [ws_path = config.WsPath](std::shared_ptr<tls::ResponseWriter> w,
                                                    std::shared_ptr<tls::Request> r) {
      return RouterH2(ws_path, std::move(w), std::move(r));
    };
    if (!config.GrpcServiceName.empty()) {
      // Weak: the server is part of what it would keep alive.
      std::weak_ptr<const Shared> weak = shared;
      server->handler = transport::gun::NewServerHandler(
          config.GrpcServiceName,
          [weak](std::shared_ptr<net::Conn> c) { return HandleGunStream(weak, std::move(c)); },
          std::move(router));
    } else {
      server->handler = std::move(router);
    }
    shared->http = std::move(server);
  }
  service->Start();
  auto listener = std::make_shared<ListenerImpl>(config, service);
  if (Status st = listener->Start(std::move(shared)); !st) {
    service->Close();
    return Fail(st.error());
  }
  return std::shared_ptr<Listener>(std::move(listener));
}

Result<VmessURL> ParseVmessURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Fail(lib::runtime::Errorf("parse vmess-config: {}", parsed.error().message()));
  VmessURL out;
  out.address = std::string(parsed->encoded_host_and_port());
  if (parsed->has_userinfo()) {
    out.username = parsed->user();
    out.uuid = parsed->password();
  }
  return out;
}

}  // namespace tarvok::listener::vmess
