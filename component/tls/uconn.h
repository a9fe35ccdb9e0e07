// Connections of the engine's own TLS implementation (lib/tls) over any
// stream connection, as a TLSConn again.
//
//   auto c = UClient(conn, *UConfig(cfg), *GetFingerprint("chrome"));
//   c->BuildHandshakeState();                 // optional: look at the hello
//   c->Hello()->raw ...                       // change it before it goes
//   if (auto st = co_await c->Handshake(ctx); !st) ...
//
// Like the OpenSSL connections of conn.h it lives on the wrapped
// connection's executor; Read, Write and Handshake may be awaited from any
// executor, and deadlines and Close act on the wrapped connection. A write
// is sealed into full 16 KiB records and handed to the wrapped connection
// in one write, so bulk data moves in large writes.
#pragma once

#include <memory>
#include <vector>

#include "component/tls/conn.h"
#include "lib/tls/client.h"
#include "lib/tls/config.h"

namespace tarvok::component::tls {

class UConn : public TLSConn {
 public:
  // Client only: builds the ClientHello without sending it (again, after
  // Hello()->msg was changed and Hello()->Rebuild() is not wanted). Fails
  // once the handshake has started.
  virtual Status BuildHandshakeState() = 0;
  // Client only: the built hello (null before BuildHandshakeState). Change
  // msg and call Rebuild, or change raw; the handshake sends raw as it is.
  virtual lib::tls::BuiltHello* Hello() = 0;
  virtual const std::vector<lib::tls::KeyShareKey>& KeyShareKeys() const = 0;
  // The engine's view: the chosen group, resumption, peer chain.
  virtual lib::tls::ConnectionState EngineState() const = 0;
  virtual const std::shared_ptr<const lib::tls::Config>& Config() const = 0;
  // Before the handshake: its last records (a client's Finished, a
  // server's ticket) are held to ride with the first application bytes,
  // saving a write and a wake-up of the peer; a client's Finished still
  // leaves before the client waits for the peer, and either leaves after
  // 20 ms. Only for connections whose bytes all go through this one:
  // flows that watch those records on the wire as the handshake ends
  // (Restls), or leave the connection after it (ShadowTLS), need them sent
  // when it completes, as they are by default.
  virtual void HoldLastHandshakeRecords() = 0;
};

// A client with the hello of id (the plain hello when id is empty).
Result<std::shared_ptr<UConn>> NewUClient(std::shared_ptr<common::net::Conn> conn,
                                          std::shared_ptr<const lib::tls::Config> cfg,
                                          lib::tls::HelloID id);
// A server; the hello-specific members are inert on it. already: bytes the
// caller read from conn first; the engine reads them before conn.
Result<std::shared_ptr<UConn>> NewUServer(std::shared_ptr<common::net::Conn> conn,
                                          std::shared_ptr<const lib::tls::Config> cfg,
                                          std::span<const std::byte> already = {});

}  // namespace tarvok::component::tls
