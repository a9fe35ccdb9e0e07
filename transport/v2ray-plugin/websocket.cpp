/*
 * Turns a dialled connection into the v2ray-plugin carrier. The options become a WebSocket
 * configuration, TLS settings are prepared if wanted, the upgrade runs over the connection, and
 * the stream is returned as it is or put inside a mux. The first failing stage ends the coroutine
 * with its own error.
 */
#include "transport/v2ray-plugin/websocket.h"

#include "component/ca/ca.h"
#include "transport/v2ray-plugin/mux.h"
#include "transport/vmess/websocket.h"

namespace tarvok::transport::v2rayplugin {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;

asio::awaitable<Result<std::shared_ptr<net::Conn>>> NewV2rayObfs(Context ctx,
                                                                 std::shared_ptr<net::Conn> conn,
                                                                 Option option) {
  vmess::WebsocketConfig cfg;
  cfg.Host = option.Host;
  cfg.Port = option.Port;
  cfg.Path = option.Path;
  cfg.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  cfg.ECHConfig = option.ECHConfig;
  for (const auto& [name, value] : option.Headers) {
    // Keys are canonicalised before storing, which the "Host" lookup below relies on; names that
    // give the same key collect their values under it.
    cfg.Headers[vmess::CanonicalHeaderKey(name)].push_back(value);
  }
  if (option.TLS) {
    cfg.TLS = true;
    auto base = std::make_shared<component::ca::Config>();
    base->server_name = option.Host;
    if (auto host = cfg.Headers.find("Host"); host != cfg.Headers.end() && !host->second.empty()) {
      base->server_name = host->second.front();
    }
    base->insecure_skip_verify = option.SkipCertVerify;
    // The upgrade request is HTTP/1.1, so ALPN must not let the server pick another protocol.
    base->next_protos = {"http/1.1"};
    component::ca::Option ca;
    ca.TLSConfig = std::move(base);
    ca.Fingerprint = option.Fingerprint;
    ca.Certificate = option.Certificate;
    ca.PrivateKey = option.PrivateKey;
    // Runs before the upgrade, so a bad certificate or key fails before the handshake starts.
    auto done = component::ca::GetTLSConfig(std::move(ca));
    if (!done) co_return Fail(done.error());
    cfg.TLSConfig = *done;
  }
  auto upgrade = vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), std::move(cfg));
  auto ws = co_await std::move(upgrade);
  if (!ws) co_return Fail(ws.error());
  if (!option.Mux) co_return std::move(*ws);
  auto mux = NewMux(std::move(*ws), kSessionID, 0, "127.0.0.1", "");
  if (!mux) co_return Fail(mux.error());
  co_return std::move(*mux);
}

}  // namespace tarvok::transport::v2rayplugin
