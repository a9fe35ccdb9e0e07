/*
 * Opens a tunnel through an HTTP proxy over a connection that has already been dialled. NewHttp
 * checks the configured headers and prepares the TLS settings once; StreamConnContext then works
 * per connection, first securing it if TLS is set, then sending the CONNECT request and reading
 * the response head through ConnectExchange. A context watch guards that exchange and must be
 * stopped before its result is returned.
 */
#include "adapter/outbound/http.h"

#include <vector>

#include "adapter/outbound/client.h"
#include "transport/httpconnect/httpconnect.h"
#include "common/net/context_listener.h"
#include "common/net/wrappers.h"
#include "component/dialer/dialer.h"
#include "common/net/hostport.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace httpconnect = transport::httpconnect;
namespace dialer = component::dialer;

namespace {

// Sends the request in one write and reads the response head. Bytes that
// came behind the head are read first from the connection returned.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> ConnectExchange(std::shared_ptr<net::Conn> conn,
                                                                    std::string request) {
  auto write = conn->Write(std::as_bytes(std::span(request)));
  auto written = co_await std::move(write);
  if (!written) co_return Fail(written.error());

  std::string head;
  std::vector<std::byte> chunk(4096);
  // The whole head gathered so far is parsed again after each read, since its end may be split
  // between reads. An empty result means that more bytes are needed.
  for (;;) {
    auto read = conn->Read(chunk);
    auto got = co_await std::move(read);
    if (!got) {
      // An end after part of a head is reported as unexpected; an end before the first byte stays
      // a plain EOF.
      if (Is(got.error(), lib::runtime::ErrEOF()) && !head.empty()) {
        co_return Fail(lib::runtime::ErrUnexpectedEOF());
      }
      co_return Fail(got.error());
    }
    head.append(reinterpret_cast<const char*>(chunk.data()), *got);
    auto parsed = httpconnect::ParseResponseHead(head);
    if (!parsed) co_return Fail(parsed.error());
    if (!*parsed) continue;
    if (auto st = httpconnect::CheckStatus(**parsed); !st) co_return Fail(st.error());
    // Size counts only the head. For a 19-byte head followed by a 16-byte banner, head.size() is
    // 35 and the last 16 bytes are handed on below.
    if ((*parsed)->size == head.size()) co_return conn;
    // A server that speaks first may already have sent its greeting.
    const auto* rest = reinterpret_cast<const std::byte*>(head.data()) + (*parsed)->size;
    std::vector<std::byte> behind(rest, rest + (head.size() - (*parsed)->size));
    co_return std::shared_ptr<net::Conn>(net::NewCachedConn(std::move(conn), std::move(behind)));
  }
}

}  // namespace

Http::Http(BaseOption base, HttpOption option,
           std::shared_ptr<const component::tls::TLSContext> tls_config)
    : StreamAdapter(std::move(base), option.DialerProxy),
      option_(std::move(option)),
      tls_config_(std::move(tls_config)) {}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Http::StreamConnContext(
    Context ctx, std::shared_ptr<net::Conn> conn, std::shared_ptr<constant::Metadata> m) {
  if (tls_config_) {
    auto start = detail::StartTLS(ctx, std::move(conn), tls_config_, Addr());
    auto secured = co_await std::move(start);
    if (!secured) co_return Fail(secured.error());
    conn = std::move(*secured);
  }
  net::StopContextWatch stop;
  // Set up on the secured connection, so it covers the exchange and not the TLS handshake, which
  // gets ctx itself.
  if (ctx.CanCancel()) stop = net::SetupContextForConn(ctx, conn);
  auto request = httpconnect::BuildRequest(m->RemoteAddress(), option_.Headers, option_.UserName,
                                           option_.Password);
  auto exchange = ConnectExchange(conn, std::move(request));
  auto result = co_await std::move(exchange);
  if (stop) {
    Error err = result ? Error() : result.error();
    // Stopped on success too: stop may put the context's error into err, and a connection closed
    // by the watch must not be returned as usable.
    stop(&err);
    if (err) co_return Fail(err);
  }
  co_return result;
}

constant::ProxyInfo Http::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  if (auto st = httpconnect::CheckHeaders(option.Headers); !st) return Fail(st.error());
  // Stays null without TLS, which StreamConnContext takes as a plain connection.
  std::shared_ptr<const component::tls::TLSContext> tls_config;
  if (option.TLS) {
    detail::ClientTLSOption t;
    t.server_name = option.SNI.empty() ? option.Server : option.SNI;
    t.skip_cert_verify = option.SkipCertVerify;
    t.fingerprint = option.Fingerprint;
    t.certificate = option.Certificate;
    t.private_key = option.PrivateKey;
    auto made = detail::NewClientTLS(t);
    if (!made) return Fail(made.error());
    tls_config = std::move(*made);
  }
  auto base = StreamBaseOption(
      option, option.Name, common::net::JoinHostPort(option.Server, std::to_string(option.Port)),
      constant::AdapterType::kHttp, false);
  return std::make_shared<Http>(std::move(base), option, std::move(tls_config));
}

}  // namespace tarvok::adapter::outbound
