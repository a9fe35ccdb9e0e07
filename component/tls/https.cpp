/*
 * Puts a TLS handshake between a plain listener and whoever accepts from it. NewListenerForHttps
 * builds one HttpsState, which all connections share, and hands a callback to the context
 * listener, which runs Handshake on each raw connection. Handshake works under deadlines from
 * HandshakeTimeout and then splits by negotiated protocol: "h2" is served to its end inside the
 * same task, anything else goes back to the listener as a TLS connection.
 */
#include "component/tls/https.h"

#include <algorithm>

#include "common/net/context_listener.h"
#include "component/tls/conn.h"
#include "component/tls/h2_session.h"
#include "lib/runtime/bug.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"

namespace tarvok::component::tls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Context;
using lib::runtime::ErrClosed;

struct HttpsState {
  std::shared_ptr<const HttpServer> server;
  // Holds an error as well as a context, since NewListenerForHttps returns a listener and cannot
  // report a refused configuration itself. Handshake returns the error for each connection
  // instead.
  Result<std::shared_ptr<const TLSContext>> tls = Fail("tls: no configuration");
};

void LogPanic(std::exception_ptr failure) {
  std::string what = lib::runtime::DescribeException(failure);
  log::Errorln("https server panic: {}\n{}", what, lib::runtime::StackTrace());
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Handshake(std::shared_ptr<HttpsState> st,
                                                               Context ctx,
                                                               std::shared_ptr<net::Conn> raw) {
  if (!st->tls) co_return Fail(st->tls.error());
  auto tc = Server(raw, *st->tls);
  if (!tc) co_return Fail(tc.error());
  auto limit = detail::HandshakeTimeout(*st->server);
  // One fixed point in time covers the whole handshake, so a client that trickles bytes cannot
  // stretch it. Both deadlines are lifted after success, or they would later cut off ordinary
  // traffic.
  auto deadline = net::DeadlineClock::now() +
                  std::chrono::duration_cast<net::DeadlineClock::duration>(limit);
  (void)raw->SetReadDeadline(deadline);
  (void)raw->SetWriteDeadline(deadline);
  auto handshake = (*tc)->Handshake(ctx);
  auto hs = co_await std::move(handshake);
  if (!hs) co_return Fail(hs.error());
  (void)raw->SetReadDeadline(net::kNoDeadline);
  (void)raw->SetWriteDeadline(net::kNoDeadline);
  if ((*tc)->State().negotiated_protocol == "h2") {
    auto serving = ServeHTTP2(*tc, st->server, st->server->idle_timeout);
    co_await std::move(serving);
    // The connection is used up by now, so even a normal end of HTTP/2 serving is reported as an
    // error: there is nothing to hand to Accept.
    co_return Fail(ErrClosed());
  }
  co_return std::shared_ptr<net::Conn>(std::move(*tc));
}

}  // namespace

namespace detail {

std::chrono::nanoseconds HandshakeTimeout(const HttpServer& server) {
  std::chrono::nanoseconds best{0};
  for (auto t : {server.read_header_timeout, server.read_timeout, server.write_timeout}) {
    // A best of zero means nothing was found yet. With 0s, 2s and 1s, the 0s is skipped, 2s is
    // taken and 1s then replaces it; negative values are skipped like zero.
    if (t > std::chrono::nanoseconds(0) && (best == std::chrono::nanoseconds(0) || t < best)) {
      best = t;
    }
  }
  // Without any time-out a client that never finishes its handshake would
  // hold its connection and task for ever.
  if (best == std::chrono::nanoseconds(0)) best = kDefaultHandshakeTimeout;
  return best;
}

}  // namespace detail

std::shared_ptr<net::Listener> NewListenerForHttps(std::shared_ptr<net::Listener> listener,
                                                   std::shared_ptr<const HttpServer> server,
                                                   std::shared_ptr<const ca::Config> tls_config) {
  // Works on a copy, because the caller's configuration is const and may be shared; a null one
  // becomes a default Config.
  auto cfg = std::make_shared<ca::Config>(tls_config ? *tls_config : ca::Config());
  for (const char* proto : {"h2", "http/1.1"}) {
    if (std::find(cfg->next_protos.begin(), cfg->next_protos.end(), proto) ==
        cfg->next_protos.end()) {
      // Appending keeps the caller's order: {"http/1.1"} becomes {"http/1.1", "h2"}.
      cfg->next_protos.emplace_back(proto);
    }
  }
  auto st = std::make_shared<HttpsState>();
  st->server = std::move(server);
  st->tls = NewServerContext(std::move(cfg));
  return net::NewHandleContextListener(
      Context(), std::move(listener),
      [st](Context ctx, std::shared_ptr<net::Conn> raw) {
        return Handshake(st, std::move(ctx), std::move(raw));
      },
      LogPanic);
}

}  // namespace tarvok::component::tls
