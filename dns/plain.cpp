#include "dns/plain.h"

#include <cstring>

#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "lib/runtime/future.h"
#include "log/log.h"

namespace tarvok::dns {

namespace net = common::net;
using lib::runtime::Fail;

namespace {

Awaitable<Status> ReadFull(std::shared_ptr<net::Conn> conn, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn->Read(buf.subspan(got));
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Status();
}

}  // namespace

Awaitable<Result<Message>> ExchangeOverConn(std::shared_ptr<net::Conn> conn,
                                            std::vector<uint8_t> packed, uint16_t id, bool udp) {
  (void)conn->SetDeadline(net::DeadlineClock::now() + kExchangeTimeout);
  if (udp) {
    auto w = co_await conn->Write(std::as_bytes(std::span(packed)));
    if (!w) co_return Fail(w.error());
    std::vector<uint8_t> buf(kUDPReceiveSize);
    for (;;) {
      auto n = co_await conn->Read(std::as_writable_bytes(std::span(buf)));
      if (!n) co_return Fail(n.error());
      auto reply = Message::Parse(std::span(buf).first(*n));
      if (!reply) co_return Fail(reply.error());
      if (reply->Id() == id) co_return std::move(*reply);
    }
  }
  std::vector<std::byte> frame(packed.size() + 2);
  frame[0] = static_cast<std::byte>(packed.size() >> 8);
  frame[1] = static_cast<std::byte>(packed.size() & 0xff);
  std::memcpy(frame.data() + 2, packed.data(), packed.size());
  auto w = co_await conn->Write(frame);
  if (!w) co_return Fail(w.error());
  for (;;) {
    std::byte prefix[2];
    if (auto st = co_await ReadFull(conn, prefix); !st) co_return Fail(st.error());
    std::vector<uint8_t> body((std::to_integer<size_t>(prefix[0]) << 8) |
                              std::to_integer<size_t>(prefix[1]));
    if (auto st = co_await ReadFull(conn, std::as_writable_bytes(std::span(body))); !st) {
      co_return Fail(st.error());
    }
    auto reply = Message::Parse(body);
    if (!reply) co_return Fail(reply.error());
    if (reply->Id() == id) co_return std::move(*reply);
  }
}

PlainClient::PlainClient(const std::string& address,
                         std::shared_ptr<component::resolver::Resolver> resolver,
                         const std::string& net_name, const std::map<std::string, std::string>& params,
                         std::shared_ptr<constant::ProxyAdapter> proxy_adapter,
                         const std::string& proxy_name) {
  if (!SplitHostPort(address, host_, port_)) {
    host_.clear();
    port_.clear();
  }
  dialer_ = DNSDialerFactoryFunc(std::move(resolver), std::move(proxy_adapter), proxy_name);
  schema_ = "udp";
  if (net_name.starts_with("tcp")) {
    schema_ = net_name.ends_with("tls") ? "tls" : "tcp";
  }
  auto it = params.find("skip-cert-verify");
  skip_cert_verify_ = it != params.end() && it->second == "true";
  if (schema_ == "tls") {
    // The server name is the host as written, IP literals included; no ALPN.
    auto cfg = std::make_shared<component::ca::Config>();
    cfg->server_name = host_;
    cfg->insecure_skip_verify = skip_cert_verify_;
    component::ca::Option opt;
    opt.TLSConfig = cfg;
    auto full = component::ca::GetTLSConfig(opt);
    if (!full) {
      tls_error_ = full.error();
    } else if (auto ctx = component::tls::NewClientContext(*full); !ctx) {
      tls_error_ = ctx.error();
    } else {
      tls_ = *ctx;
    }
  }
}

std::string PlainClient::Address() const { return schema_ + "://" + JoinHostPort(host_, port_); }

namespace {

// The exchange itself, in a task of its own so that the caller can stop
// waiting at once when its context ends.
Awaitable<Result<Message>> RunExchange(std::shared_ptr<net::Conn> conn,
                                       std::shared_ptr<DNSDialer> dialer, Context ctx,
                                       std::string host, std::string port, Message query,
                                       bool udp) {
  auto packed = query.Pack();
  if (!packed) co_return Fail(packed.error());
  auto reply = co_await ExchangeOverConn(conn, *packed, query.Id(), udp);
  if (!reply || !udp || !reply->Truncated()) co_return reply;

  log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host, port,
               query.Questions().empty() ? std::string() : query.Questions()[0].String());
  auto tcp = co_await dialer->DialContext(ctx, "tcp", JoinHostPort(host, port));
  if (!tcp) co_return Fail(tcp.error());
  auto again = co_await ExchangeOverConn(*tcp, std::move(*packed), query.Id(), false);
  (void)(*tcp)->Close();
  co_return again;
}

}  // namespace

Awaitable<Result<Message>> PlainClient::ExchangeContext(Context ctx, Message query) {
  const bool udp = schema_ == "udp";
  auto conn = co_await dialer_->DialContext(ctx, udp ? "udp" : "tcp", JoinHostPort(host_, port_));
  if (!conn) co_return Fail(conn.error());
  struct Closer {
    std::shared_ptr<net::Conn> c;
    ~Closer() { (void)c->Close(); }
  } closer{*conn};

  std::shared_ptr<net::Conn> stream = *conn;
  if (schema_ == "tls") {
    if (!tls_) co_return Fail(tls_error_);
    auto tc = component::tls::Client(*conn, tls_);
    if (!tc) co_return Fail(tc.error());
    if (auto st = co_await (*tc)->Handshake(ctx); !st) co_return Fail(st.error());
    stream = *tc;
  }

  auto ex = lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
  auto future = lib::runtime::SpawnFuture(
      ex, RunExchange(stream, dialer_, ctx, host_, port_, std::move(query), udp));
  auto r = co_await future.Get(ctx);
  if (!r) co_return Fail(ctx.Err() ? ctx.Err() : r.error());
  co_return std::move(*r);
}

}  // namespace tarvok::dns
