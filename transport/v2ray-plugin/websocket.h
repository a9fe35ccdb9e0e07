// The v2ray-plugin carrier of the Shadowsocks client: the cipher stream
// rides on a WebSocket (or HTTP-upgrade) connection, optionally inside TLS,
// optionally inside the plug-in's mux layer whose one session names
// 127.0.0.1 (the server forwards it to its fixed Shadowsocks address).
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"
#include "transport/vmess/tls_hooks.h"

namespace tarvok::transport::v2rayplugin {

using lib::runtime::Context;
using lib::runtime::Result;

struct Option {
  std::string Host;  // request Host and TLS server name, unless Headers has "Host"
  std::string Port;  // request URL only; empty from the Shadowsocks client
  std::string Path;  // may carry "ed=<n>" for early data
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  std::shared_ptr<const vmess::ECHClient> ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;  // certificate pin
  std::string Certificate;  // client certificate and key: PEM text or path
  std::string PrivateKey;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// The carrier over the dialled conn (owned by the result; not closed on
// failure). Errors of the TLS configuration and of the WebSocket upgrade
// come back unchanged.
boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> NewV2rayObfs(
    Context ctx, std::shared_ptr<common::net::Conn> conn, Option option);

}  // namespace tarvok::transport::v2rayplugin
