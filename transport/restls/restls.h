// The Restls client carrier: over a TCP connection already made to the
// proxy server, a TLS 1.3 or 1.2 handshake (the version hint) with the
// disguise host (relayed by the server to the real site) whose ClientHello
// proves the password, then the
// proxied bytes in authenticated records shaped by the record script. The
// protocol's open points are in lib/tls/NOTES.md.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"
#include "lib/tls/restls.h"

namespace tarvok::transport::restls {

using Config = lib::tls::RestlsConfig;

// The configuration builder: server name, password, version hint, record
// script, client fingerprint name (see lib::tls::NewRestlsConfig).
using ConfigBuilder = std::function<lib::runtime::Result<std::shared_ptr<const Config>>(
    std::string_view server_name, std::string_view password, std::string_view version_hint,
    std::string_view script, std::string_view fingerprint)>;
extern const ConfigBuilder NewRestlsConfig;

// The data connection. Read and Write carry data in Restls records;
// CloseWrite sends the closing alert and shuts the sending side; the other
// operations act on the connection given to NewRestls (Upstream()).
class Restls : public common::net::Conn, public common::net::WriteCloser {
 public:
  virtual const std::shared_ptr<common::net::Conn>& NetConn() const = 0;
};

// Runs the handshake bound to ctx and returns the data connection. Fails
// on no configuration, a handshake server that is not a Restls server
// keyed with the password (the TLS handshake fails then), or one that does
// not speak the TLS version of the hint. Closes nothing on failure.
boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<Restls>>> NewRestls(
    lib::runtime::Context ctx, std::shared_ptr<common::net::Conn> conn,
    std::shared_ptr<const Config> config);

}  // namespace tarvok::transport::restls
