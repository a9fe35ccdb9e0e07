#include "listener/tls/carrier.h"

#include <array>
#include <chrono>
#include <cstring>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "common/net/wrappers.h"
#include "component/tls/h2_session.h"
#include "component/tls/http.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "transport/gun/gun.h"
#include "transport/vmess/http1.h"
#include "transport/vmess/websocket.h"

namespace tarvok::listener::tls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace ctls = component::tls;
using lib::runtime::Result;
using lib::runtime::Status;

// A client that connects and then says nothing (a port scanner, a stalled
// handshake) holds its task only this long.
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::chrono::seconds kRequestTimeout{30};
// An HTTP/2 connection without streams is closed after this long.
constexpr std::chrono::seconds kHTTP2IdleTimeout{30};

constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What every connection of one port reads; fixed once Start has returned.
struct Port {
  Layer layer;
  CarrierOptions options;
  Protocol protocol;
  // With a carrier: the router of HTTP/2 requests.
  std::shared_ptr<const ctls::HttpServer> h2;
};

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// HTTP/2 requests that are no gun stream: the WebSocket path cannot be
// upgraded on a stream, anything else is not there.
asio::awaitable<void> NotCarried(std::string ws_path, std::shared_ptr<ctls::ResponseWriter> w,
                                 std::shared_ptr<ctls::Request> r) {
  w->WriteHeader(!ws_path.empty() && PathOf(r->target) == ws_path ? 500 : 404);
  co_return;
}

asio::awaitable<void> Answer(std::shared_ptr<net::Conn> conn, std::string_view status) {
  std::string reply =
      fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
  auto writing = conn->Write(std::as_bytes(std::span(reply)));
  (void)co_await std::move(writing);
  (void)conn->Close();
}

// One HTTP/1.1 request head; the WebSocket path is upgraded and carries
// the protocol, everything else is answered and closed.
asio::awaitable<void> ServeHTTP1(std::shared_ptr<const Port> port,
                                 std::shared_ptr<net::Conn> conn) {
  (void)conn->SetReadDeadline(net::DeadlineClock::now() + kRequestTimeout);
  auto reading = transport::vmess::ReadRequestHead(conn);
  auto request = co_await std::move(reading);
  if (!request) {
    (void)conn->Close();
    co_return;
  }
  const std::string& ws_path = port->options.ws_path;
  if (ws_path.empty() || PathOf(request->head.target) != ws_path) {
    auto answer = Answer(request->conn, "404 Not Found");
    co_await std::move(answer);
    co_return;
  }
  auto writer = transport::vmess::NewHTTP1ResponseWriter(request->conn);
  auto upgrade = transport::vmess::StreamUpgradedWebsocketConn(
      writer, request->head, {.MaxEarlyData = transport::vmess::kServerMaxEarlyData});
  auto upgraded = co_await std::move(upgrade);
  if (!upgraded) {
    log::Debugln("{} WebSocket upgrade failed: {}", port->options.tag, upgraded.error());
    auto answer = Answer(request->conn, "500 Internal Server Error");
    co_await std::move(answer);
    co_return;
  }
  (void)(*upgraded)->SetReadDeadline(net::kNoDeadline);
  auto serving = port->protocol(std::move(*upgraded));
  co_await std::move(serving);
}

struct Sniffed {
  std::shared_ptr<net::Conn> conn;  // with the bytes read put back in front
  bool h2 = false;
};

// Whether conn opens with the HTTP/2 preface. Reading stops at the first
// byte that differs, so a short HTTP/1.1 request never waits for more.
asio::awaitable<Result<Sniffed>> SniffHTTP2(std::shared_ptr<net::Conn> conn) {
  (void)conn->SetReadDeadline(net::DeadlineClock::now() + kRequestTimeout);
  std::vector<std::byte> got;
  std::array<std::byte, kHTTP2Preface.size()> buf;
  bool differs = false;
  while (got.size() < kHTTP2Preface.size() && !differs) {
    auto reading = conn->Read(std::span(buf).first(kHTTP2Preface.size() - got.size()));
    auto n = co_await std::move(reading);
    if (!n) co_return lib::runtime::Fail(n.error());
    size_t from = got.size();
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
    differs = std::memcmp(got.data() + from, kHTTP2Preface.data() + from, *n) != 0;
  }
  (void)conn->SetReadDeadline(net::kNoDeadline);
  co_return Sniffed{net::NewCachedConn(std::move(conn), std::move(got)), !differs};
}

// A connection of a port with carriers, its TLS done: HTTP/2 when TLS
// negotiated "h2" or, without ALPN (REALITY, clear text), when it opens
// with the preface; HTTP/1.1 otherwise.
asio::awaitable<void> ServeHTTP(std::shared_ptr<const Port> port, std::shared_ptr<net::Conn> conn) {
  std::string alpn;
  if (const auto* secured = net::FindCapability<ctls::TLSConn>(conn.get())) {
    alpn = secured->State().negotiated_protocol;
  }
  bool h2 = alpn == "h2";
  if (alpn.empty()) {
    auto sniffing = SniffHTTP2(conn);
    auto sniffed = co_await std::move(sniffing);
    if (!sniffed) {
      (void)conn->Close();
      co_return;
    }
    conn = std::move(sniffed->conn);
    h2 = sniffed->h2;
  }
  if (h2) {
    auto serving = ctls::ServeHTTP2(std::move(conn), port->h2, kHTTP2IdleTimeout);
    co_await std::move(serving);
    co_return;
  }
  auto serving = ServeHTTP1(std::move(port), std::move(conn));
  co_await std::move(serving);
}

asio::awaitable<void> ServeAccepted(std::shared_ptr<const Port> port,
                                    std::shared_ptr<net::Conn> raw) {
  auto securing = Secure(port->layer, std::move(raw), kHandshakeTimeout);
  auto conn = co_await std::move(securing);
  if (!conn) co_return;
  if (!port->h2) {
    auto serving = port->protocol(std::move(*conn));
    co_await std::move(serving);
    co_return;
  }
  auto serving = ServeHTTP(std::move(port), std::move(*conn));
  co_await std::move(serving);
}

}  // namespace

Result<std::unique_ptr<CarrierServer>> CarrierServer::Start(Layer layer, CarrierOptions options,
                                                            Protocol protocol) {
  auto port = std::make_shared<Port>();
  if (!options.ws_path.empty() || !options.grpc_service.empty()) {
    auto offered = WithProtocols(layer, {"h2", "http/1.1"});
    if (!offered) return lib::runtime::Fail(offered.error());
    layer = std::move(*offered);
    ctls::Handler not_carried = [ws_path = options.ws_path](std::shared_ptr<ctls::ResponseWriter> w,
                                                            std::shared_ptr<ctls::Request> r) {
      return NotCarried(ws_path, std::move(w), std::move(r));
    };
    auto server = std::make_shared<ctls::HttpServer>();
    server->handler = options.grpc_service.empty()
                          ? std::move(not_carried)
                          : transport::gun::NewServerHandler(options.grpc_service, protocol,
                                                             std::move(not_carried));
    port->h2 = std::move(server);
  }
  port->layer = std::move(layer);
  port->options = std::move(options);
  port->protocol = std::move(protocol);

  auto sockets = ListenerGroup::Open(port->options.listen);
  if (!sockets) return lib::runtime::Fail(sockets.error());
  std::unique_ptr<CarrierServer> server(new CarrierServer());
  const ListenerGroup::Sockets& opened = *sockets;
  server->sockets_.Hold(opened);
  std::shared_ptr<const Port> shared = std::move(port);
  for (const auto& raw : opened) {
    server->sockets_.Accept(WrapListener(shared->layer, raw),
                            [shared](std::shared_ptr<net::Conn> c) {
                              auto ex = c->Executor();
                              lib::runtime::Spawn(ex, ServeAccepted(shared, std::move(c)));
                            });
  }
  return server;
}

CarrierServer::~CarrierServer() { (void)sockets_.Close(); }

}  // namespace tarvok::listener::tls
