#include "dns/plain.h"

#include <cctype>
#include <cstring>

#include "component/ca/ca.h"
#include "common/net/hostport.h"
#include "component/tls/conn.h"
#include "lib/dns/message.h"
#include "lib/runtime/future.h"
#include "log/log.h"

namespace tarvok::dns {

namespace net = common::net;
using lib::runtime::Fail;

bool SameQuestions(const std::vector<lib::dns::Question>& a,
                   const std::vector<lib::dns::Question>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].klass != b[i].klass) return false;
    // Names compare without regard to ASCII case (RFC 4343).
    const auto& x = a[i].name;
    const auto& y = b[i].name;
    if (x.size() != y.size()) return false;
    for (size_t k = 0; k < x.size(); ++k) {
      const auto lx = static_cast<char>(std::tolower(static_cast<unsigned char>(x[k])));
      const auto ly = static_cast<char>(std::tolower(static_cast<unsigned char>(y[k])));
      if (lx != ly) return false;
    }
  }
  return true;
}

Awaitable<Result<Message>> ExchangeOverConn(std::shared_ptr<net::Conn> conn,
                                            std::vector<uint8_t> packed, uint16_t id,
                                            std::vector<lib::dns::Question> questions, bool udp) {
  (void)conn->SetDeadline(net::DeadlineClock::now() + kExchangeTimeout);
  if (udp) {
    auto writing = conn->Write(std::as_bytes(std::span(packed)));
    auto w = co_await std::move(writing);
    if (!w) co_return Fail(w.error());
    std::vector<uint8_t> buf(kUDPReceiveSize);
    // Anyone who can reach the socket can send it datagrams: one that does
    // not parse, or answers another id or another question, is skipped
    // rather than ending the exchange or being taken as the answer. Only the
    // deadline ends the wait.
    for (;;) {
      auto reading = conn->Read(std::as_writable_bytes(std::span(buf)));
      auto n = co_await std::move(reading);
      if (!n) co_return Fail(n.error());
      auto reply = Message::Parse(std::span(buf).first(*n));
      if (!reply || reply->Id() != id || !SameQuestions(reply->Questions(), questions)) continue;
      co_return std::move(*reply);
    }
  }
  std::vector<std::byte> frame(packed.size() + 2);
  frame[0] = static_cast<std::byte>(packed.size() >> 8);
  frame[1] = static_cast<std::byte>(packed.size() & 0xff);
  std::memcpy(frame.data() + 2, packed.data(), packed.size());
  auto writing = conn->Write(frame);
  auto w = co_await std::move(writing);
  if (!w) co_return Fail(w.error());
  for (;;) {
    std::byte prefix[2];
    auto reading_prefix = net::ReadFull(*conn, prefix);
    if (auto st = co_await std::move(reading_prefix); !st) co_return Fail(st.error());
    std::vector<uint8_t> body((std::to_integer<size_t>(prefix[0]) << 8) |
                              std::to_integer<size_t>(prefix[1]));
    auto reading_body = net::ReadRest(*conn, std::span(body));
    if (auto st = co_await std::move(reading_body); !st) co_return Fail(st.error());
    // The stream is ours alone, so a reply that does not parse means the
    // framing is lost: that ends the exchange.
    auto reply = Message::Parse(body);
    if (!reply) co_return Fail(reply.error());
    if (reply->Id() == id && SameQuestions(reply->Questions(), questions)) co_return std::move(*reply);
  }
}

PlainClient::PlainClient(const std::string& address,
                         std::shared_ptr<component::resolver::Resolver> resolver,
                         const std::string& net_name, const std::map<std::string, std::string>& params,
                         std::shared_ptr<constant::ProxyAdapter> proxy_adapter,
                         const std::string& proxy_name) {
  if (auto split = net::SplitHostPort(address)) {
    host_ = std::move(split->host);
    port_ = std::move(split->port);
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

std::string PlainClient::Address() const { return schema_ + "://" + net::JoinHostPort(host_, port_); }

namespace {

// The exchange itself, in a task of its own so that the caller can stop
// waiting at once when its context ends.
Awaitable<Result<Message>> RunExchange(std::shared_ptr<net::Conn> conn,
                                       std::shared_ptr<DNSDialer> dialer, Context ctx,
                                       std::string host, std::string port, Message query,
                                       bool udp) {
  // The client's own id stays between it and us: upstream sees a fresh
  // random one per exchange, so that a spoofed answer cannot be aimed at an
  // id the client chose (or reused), and the answer gets the client's back.
  const uint16_t client_id = query.Id();
  const uint16_t wire_id = lib::dns::RandomId();
  query.SetId(wire_id);
  auto packed = query.Pack();
  if (!packed) co_return Fail(packed.error());
  auto exchange = ExchangeOverConn(conn, *packed, wire_id, query.Questions(), udp);
  auto reply = co_await std::move(exchange);
  if (reply && udp && reply->Truncated()) {
    log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host, port,
                 query.Questions().empty() ? std::string() : query.Questions()[0].String());
    auto dial = dialer->DialContext(ctx, "tcp", net::JoinHostPort(host, port));
    auto tcp = co_await std::move(dial);
    if (!tcp) co_return Fail(tcp.error());
    auto over_tcp = ExchangeOverConn(*tcp, std::move(*packed), wire_id, query.Questions(), false);
    reply = co_await std::move(over_tcp);
    (void)(*tcp)->Close();
  }
  if (reply) reply->SetId(client_id);
  co_return reply;
}

}  // namespace

Awaitable<Result<Message>> PlainClient::ExchangeContext(Context ctx, Message query) {
  const bool udp = schema_ == "udp";
  auto dialing = dialer_->DialContext(ctx, udp ? "udp" : "tcp", net::JoinHostPort(host_, port_));
  auto conn = co_await std::move(dialing);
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
    auto handshake = (*tc)->Handshake(ctx);
    if (auto st = co_await std::move(handshake); !st) co_return Fail(st.error());
    stream = *tc;
  }

  auto ex = lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
  auto future = lib::runtime::SpawnFuture(
      ex, RunExchange(stream, dialer_, ctx, host_, port_, std::move(query), udp));
  auto getting = future.Get(ctx);
  auto r = co_await std::move(getting);
  if (!r) co_return Fail(ctx.Err() ? ctx.Err() : r.error());
  co_return std::move(*r);
}

}  // namespace tarvok::dns
