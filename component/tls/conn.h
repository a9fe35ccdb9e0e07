// Standard TLS over any stream connection of the engine, as a connection
// again. Clients run on our own TLS engine with a plain hello whenever it
// serves every setting of their context, else on OpenSSL (client_choice.h);
// servers run on OpenSSL, or on the engine when ServerForRecord finds a
// first hello it answers as OpenSSL would (server_choice.h).
//
//   auto ctx = NewClientContext(cfg);                 // once per configuration
//   auto tc = Client(conn, *ctx);
//   if (auto st = co_await tc->Handshake(run_ctx); !st) ...
//   co_await tc->Write(bytes);
//
// The TLS connection lives on the executor of the connection it wraps; Read,
// Write and Handshake may be awaited from any executor. Deadlines and Close
// act on the wrapped connection, so a deadline that passes fails the pending
// TLS operation with the wrapped connection's time-out error. Read and Write
// run the handshake first when it has not run yet.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/ca/config.h"
#include "lib/runtime/context.h"

namespace tarvok::component::tls {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

struct ConnectionState {
  bool handshake_complete = false;
  std::string version;              // "TLSv1.3", "TLSv1.2"
  std::string cipher_suite;         // OpenSSL's name
  std::string negotiated_protocol;  // ALPN; empty when none
  std::string server_name;          // the SNI the client sent
  ca::RawCerts peer_certificates;   // DER, leaf first
};

class TLSConn : public common::net::Conn, public common::net::WriteCloser {
 public:
  // Runs the handshake once; later calls return its outcome. Ending ctx
  // (cancel or deadline) ends a running handshake with ctx's error.
  virtual boost::asio::awaitable<Status> Handshake(lib::runtime::Context ctx) = 0;
  // A snapshot; complete once the handshake has succeeded.
  virtual ConnectionState State() const = 0;
  // Sends close_notify without closing the wrapped connection: the peer
  // reads a clean end of stream and may go on sending. Later writes fail.
  // Returns at once; the alert follows the writes already started.
  Status CloseWrite() override = 0;
};

// A configuration made ready for handshakes; shared by every connection
// made from it.
class TLSContext {
 public:
  virtual ~TLSContext() = default;
  virtual const std::shared_ptr<const ca::Config>& Config() const = 0;
};

// Fails for a configuration that cannot work: a client without server name
// and without insecure_skip_verify, a server without certificate, a
// certificate OpenSSL refuses.
Result<std::shared_ptr<const TLSContext>> NewClientContext(std::shared_ptr<const ca::Config> cfg);
Result<std::shared_ptr<const TLSContext>> NewServerContext(std::shared_ptr<const ca::Config> cfg);

// Wraps conn; nothing is sent before the handshake.
Result<std::shared_ptr<TLSConn>> Client(std::shared_ptr<common::net::Conn> conn,
                                        std::shared_ptr<const TLSContext> ctx);
Result<std::shared_ptr<TLSConn>> Server(std::shared_ptr<common::net::Conn> conn,
                                        std::shared_ptr<const TLSContext> ctx);
// A server whose client already sent `already` (read from conn by the
// caller, the start of its first record); OpenSSL reads them first.
Result<std::shared_ptr<TLSConn>> Server(std::shared_ptr<common::net::Conn> conn,
                                        std::shared_ptr<const TLSContext> ctx,
                                        std::span<const std::byte> already);

// Whether a server of ctx may shake hands on the engine's own TLS
// (server_choice.h); only then is ServerForRecord worth its read.
bool ServerMayRunOnEngine(const TLSContext& ctx);
// A server whose client already sent first_record, read whole by the
// caller (header and body): on the engine when the record is a ClientHello
// it answers as OpenSSL would, else on OpenSSL; either reads the record
// first. The ALPN result, client authentication and errors are the same.
Result<std::shared_ptr<TLSConn>> ServerForRecord(std::shared_ptr<common::net::Conn> conn,
                                                 std::shared_ptr<const TLSContext> ctx,
                                                 std::span<const std::byte> first_record);

// The same with a context made on the spot.
Result<std::shared_ptr<TLSConn>> Client(std::shared_ptr<common::net::Conn> conn,
                                        std::shared_ptr<const ca::Config> cfg);
Result<std::shared_ptr<TLSConn>> Server(std::shared_ptr<common::net::Conn> conn,
                                        std::shared_ptr<const ca::Config> cfg);

}  // namespace tarvok::component::tls
