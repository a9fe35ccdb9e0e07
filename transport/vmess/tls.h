// The one place a carrier's TLS settings become a client handshake: plain
// TLS, a fingerprinted hello, ECH or REALITY.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/ca/config.h"
#include "component/tls/conn.h"
#include "lib/runtime/context.h"
#include "transport/vmess/tls_hooks.h"

namespace tarvok::transport::vmess {

// The OpenSSL client context of one carrier's plain TLS (no fingerprinted
// hello, no ECH, no REALITY), made by its first handshake and kept for the
// later ones: OpenSSL 3 takes longer to build a context than to run a
// handshake with it. Safe for concurrent use.
class ClientContextCache {
 public:
  // The kept context, or one made from cfg (and kept) on the first call;
  // the context's error when it cannot be made (nothing is kept then).
  lib::runtime::Result<std::shared_ptr<const component::tls::TLSContext>> Get(
      const std::shared_ptr<const component::ca::Config>& cfg);

 private:
  std::mutex mu_;
  std::shared_ptr<const component::tls::TLSContext> ctx_;
};

struct TLSConfig {
  std::string Host;  // server name
  bool SkipCertVerify = false;
  std::string FingerPrint;  // certificate pin (SHA-256), not a hello shape
  std::string Certificate;  // client certificate and key: PEM text or path
  std::string PrivateKey;
  std::string ClientFingerprint;  // hello shape name
  std::vector<std::string> NextProtos;
  std::shared_ptr<const ECHClient> ECH;
  std::shared_ptr<const RealityClient> Reality;
  // Null: a context per handshake. Its settings must be this record's.
  std::shared_ptr<ClientContextCache> Cache;
};

// The REALITY-without-fingerprint refusal.
const lib::runtime::Error& ErrRealityNeedsFingerprint();

// TLS client handshake on conn under ctx. Fails with the configuration's
// error (pin, client certificate), the ECH lookup's, REALITY's or the
// handshake's; conn is not closed on failure. The negotiated protocol is
// not checked.
boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::Conn>>> StreamTLSConn(
    lib::runtime::Context ctx, std::shared_ptr<common::net::Conn> conn, TLSConfig cfg);

namespace detail {

struct HandshakeOptions {
  std::string client_fingerprint;
  std::shared_ptr<const ECHClient> ech;
  std::shared_ptr<const RealityClient> reality;
  // The WebSocket carrier cuts a fingerprinted hello's ALPN to "http/1.1".
  bool websocket_alpn = false;
  // Serves the plain OpenSSL branch when set.
  std::shared_ptr<ClientContextCache> cache;
};

struct HandshakeResult {
  std::shared_ptr<common::net::Conn> conn;
  std::string negotiated_protocol;  // empty for REALITY
  bool reality = false;
};

// The table every carrier shares: fingerprint known -> REALITY when set,
// else a fingerprinted hello (with ECH when set); unknown -> REALITY
// refused, ECH through the engine's plain hello, else OpenSSL.
boost::asio::awaitable<lib::runtime::Result<HandshakeResult>> ClientHandshake(
    lib::runtime::Context ctx, std::shared_ptr<common::net::Conn> conn,
    std::shared_ptr<const component::ca::Config> cfg, HandshakeOptions options);

}  // namespace detail

}  // namespace tarvok::transport::vmess
