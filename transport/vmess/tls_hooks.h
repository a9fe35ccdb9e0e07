// The two TLS client forms whose engines live elsewhere: Encrypted Client
// Hello (component/ech) and REALITY (component/tls). The carriers hold
// their settings and call these two functions at the point of the
// handshake; a failure of either ends the dial, so a configuration asking
// for one never silently falls back to a plain hello.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"
#include "lib/tls/config.h"
#include "lib/tls/hello.h"

namespace tarvok::transport::vmess {

// An ECH client's settings: where the configuration list for a server name
// comes from (a fixed list, or a DNS lookup of its HTTPS record).
struct ECHClient {
  using Lookup = std::function<boost::asio::awaitable<lib::runtime::Result<std::vector<uint8_t>>>(
      lib::runtime::Context ctx, std::string server_name)>;
  Lookup GetEncryptedClientHelloConfigList;
};

struct RealityClient {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 key
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

// Looks up the list for cfg's server name and puts it into cfg, raising
// its versions to TLS 1.3. Lookup failures: "resolve ECH config error: %w".
boost::asio::awaitable<lib::runtime::Status> ClientHandle(lib::runtime::Context ctx,
                                                          const ECHClient& ech,
                                                          lib::tls::Config& cfg);

// The REALITY client handshake on conn with cfg's server name. A server
// that does not prove the key fails it with "REALITY authentication
// failed" (component::tls::ErrRealityAuthenticationFailed); conn then
// belongs to the browser-like fallback request, which closes it.
boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::Conn>>> GetRealityConn(
    lib::runtime::Context ctx, std::shared_ptr<common::net::Conn> conn,
    std::shared_ptr<const lib::tls::Config> cfg, const RealityClient& reality,
    lib::tls::HelloID hello);

}  // namespace tarvok::transport::vmess
