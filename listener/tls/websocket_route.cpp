#include "listener/tls/websocket_route.h"

#include <chrono>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "log/log.h"
#include "transport/vmess/http1.h"
#include "transport/vmess/websocket.h"

namespace tarvok::listener::http {

namespace asio = boost::asio;
namespace net = common::net;

namespace {

constexpr std::chrono::seconds kRequestTimeout{30};

asio::awaitable<void> Answer(std::shared_ptr<net::Conn> conn, std::string_view status) {
  std::string reply =
      fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
  auto writing = conn->Write(std::as_bytes(std::span(reply)));
  (void)co_await std::move(writing);
  (void)conn->Close();
}

}  // namespace

asio::awaitable<std::shared_ptr<net::Conn>> AcceptWebsocket(std::shared_ptr<net::Conn> conn,
                                                            std::string ws_path, std::string tag) {
  (void)conn->SetReadDeadline(net::DeadlineClock::now() + kRequestTimeout);
  auto reading = transport::vmess::ReadRequestHead(conn);
  auto request = co_await std::move(reading);
  if (!request) {
    (void)conn->Close();
    co_return nullptr;
  }
  std::string_view path = request->head.target;
  path = path.substr(0, path.find('?'));
  if (ws_path.empty() || path != ws_path) {
    auto answer = Answer(request->conn, "404 Not Found");
    co_await std::move(answer);
    co_return nullptr;
  }
  auto writer = transport::vmess::NewHTTP1ResponseWriter(request->conn);
  auto upgrade = transport::vmess::StreamUpgradedWebsocketConn(
      writer, request->head, {.MaxEarlyData = transport::vmess::kServerMaxEarlyData});
  auto upgraded = co_await std::move(upgrade);
  if (!upgraded) {
    log::Debugln("{} WebSocket upgrade failed: {}", tag, upgraded.error());
    auto answer = Answer(request->conn, "500 Internal Server Error");
    co_await std::move(answer);
    co_return nullptr;
  }
  co_return std::move(*upgraded);
}

}  // namespace tarvok::listener::http
