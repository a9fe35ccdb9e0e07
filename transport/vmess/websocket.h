// The WebSocket carrier and its HTTP-upgrade variant, client and server
// side. The client upgrades an already dialled connection (with TLS first
// when asked) and may send the start of the stream inside the upgrade
// request itself (early data, in a header or in the path); the server takes
// over a connection from inside an HTTP/1.1 handler that matched the path.
// Either side then reads and writes payload bytes; frames are binary, one
// per write.
//
//   WebsocketConfig cfg{.Host = "example.com", .Port = "443", .Path = "/ws?ed=2048", .TLS = true};
//   auto ws = co_await StreamWebsocketConn(ctx, conn, cfg);   // no traffic yet: early data
//   co_await (*ws)->Write(first_bytes);                        // the upgrade leaves with them
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/ca/config.h"
#include "lib/runtime/context.h"
#include "transport/vmess/tls_hooks.h"
#include "transport/vmess/http1.h"

namespace tarvok::transport::vmess {

using lib::runtime::Context;

struct WebsocketConfig {
  std::string Host;  // without port: the request Host and the default TLS server name
  std::string Port;  // only used in the request URL
  // A path with an optional query; "ed=<n>" in the query switches early data on.
  std::string Path;
  Header Headers;  // a "Host" entry replaces the request Host
  bool TLS = false;
  // Null with TLS: a configuration offering only "http/1.1".
  std::shared_ptr<const component::ca::Config> TLSConfig;
  std::shared_ptr<const ECHClient> ECHConfig;
  // First-write bytes carried in the handshake; 0 or less: none.
  int64_t MaxEarlyData = 0;
  // Empty: the early data is appended to the request path.
  std::string EarlyDataHeaderName;
  std::string ClientFingerprint;
  bool V2rayHttpUpgrade = false;
  // Upgrade mode only: hand the connection back before the 101 arrives; the
  // first read checks the answer.
  bool V2rayHttpUpgradeFastOpen = false;
};

// Client side on conn, which the returned connection owns. ctx bounds the
// handshake; with early data (MaxEarlyData > 0 after the "ed" query is
// read) nothing is sent before the first write, which then dials under a
// context of the connection's own (Close aborts it). cfg is taken by value
// since the "ed" query rewrites it. Errors: "parse url %s error: %w",
// header validation, TLS, "rand read error: %w", "unexpected status: %s",
// "unexpected Sec-Websocket-Accept length: %d", "unexpected
// Sec-Websocket-Accept". conn is not closed on failure.
boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamWebsocketConn(
    Context ctx, std::shared_ptr<common::net::Conn> conn, WebsocketConfig cfg);

// The handler side of an HTTP/1.1 server exchange, for the server upgrade.
class HTTPResponseWriter {
 public:
  virtual ~HTTPResponseWriter() = default;
  virtual Fields& ResponseHeader() = 0;
  // Records the status; it goes out with Flush.
  virtual void WriteHeader(int status) = 0;
  virtual boost::asio::awaitable<Status> Flush() = 0;
  // Takes the connection over: the caller owns it from now on, the server
  // writes nothing more. Fails for exchanges that have no connection of
  // their own (HTTP/2 streams): those give ErrNoHijack().
  virtual Result<std::shared_ptr<common::net::Conn>> Hijack() = 0;
};

// "invalid connection, maybe HTTP/2".
const Error& ErrNoHijack();

// The writer for a request read off conn by ReadRequestHead (conn being the
// connection it returned, so bytes read past the head stay in front).
std::shared_ptr<HTTPResponseWriter> NewHTTP1ResponseWriter(std::shared_ptr<common::net::Conn> conn);

struct UpgradeOptions {
  // Early data is taken from Sec-WebSocket-Protocol only when this is
  // positive and the value decodes to at most this many bytes; any other
  // value is a subprotocol name and left alone.
  int64_t MaxEarlyData = 0;
};

// The early data the inbound servers take in an upgrade request; deployed
// clients send 2048 bytes at most.
inline constexpr int64_t kServerMaxEarlyData = 8192;

// True when Upgrade is exactly "websocket" and there is no
// Sec-WebSocket-Key: the client speaks the HTTP-upgrade variant.
bool IsV2rayHttpUpdate(const RequestHead& r);

// Server side, inside the handler: answers 101 and takes the connection
// over. Errors (the handler then answers 500 with the text): "flush
// response: %w", "hijack failed: %w", "invalid connection, maybe HTTP/2".
boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamUpgradedWebsocketConn(
    std::shared_ptr<HTTPResponseWriter> w, const RequestHead& r, UpgradeOptions options = {});

namespace detail {

// Room a writer leaves in front of a buffer for the frame header.
inline constexpr size_t kWebsocketFrontHeadroom = 14;

// The framed connection over an upgraded connection (client frames are
// masked). Reading answers pings and close frames; frame writes are
// serialised, so a reply never lands inside a data frame.
std::shared_ptr<common::net::Conn> NewWebsocketConn(std::shared_ptr<common::net::Conn> conn,
                                                    bool client);

// What the "ed" query does to a configuration: true when it was present as
// a decimal integer (and is then gone from Path).
bool ApplyEarlyDataQuery(WebsocketConfig& cfg);

// The answer to an upgrade request: 101, a Connection token "upgrade" and
// Upgrade "websocket" (any case); with the client's key (WebSocket mode)
// also the accept value.
Status CheckUpgradeResponse(const ResponseHead& r, const std::string* key);

}  // namespace detail

}  // namespace tarvok::transport::vmess
