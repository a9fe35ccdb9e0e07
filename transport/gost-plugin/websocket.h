// The gost-plugin carrier of the Shadowsocks client: the cipher stream rides
// on a WebSocket connection, optionally inside TLS, optionally as the one
// stream of an smux (version 1) session of its own over that connection.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/mux/smux/smux.h"
#include "lib/runtime/context.h"
#include "transport/vmess/tls_hooks.h"

namespace tarvok::transport::gostplugin {

using lib::runtime::Context;
using lib::runtime::Result;

struct Option {
  std::string Host;  // request Host and TLS server name, unless Headers has "Host"
  std::string Port;  // request URL only
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  std::shared_ptr<const vmess::ECHClient> ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;  // certificate pin
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
};

// The session settings of the smux mode: version 1, 32 KiB frames, 4 MiB
// for all streams, no keep-alive (the session sends none).
lib::mux::smux::Config SessionConfig();

// The carrier over the dialled conn (owned by the result; not closed when
// the TLS or WebSocket step fails). In smux mode the result is the session's
// one stream: closing it ends the session and the WebSocket beneath. Errors
// of the TLS configuration, the upgrade and the stream open come back
// unchanged.
boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> NewGostWebsocket(
    Context ctx, std::shared_ptr<common::net::Conn> conn, Option option);

}  // namespace tarvok::transport::gostplugin
