/*
 * Sends DoH requests over one cached QUIC connection and, before that, can race a QUIC handshake
 * against a TLS one to choose between HTTP/3 and TCP. ProbeHTTP3 yields the resolved address that
 * H3TransportOptions carries into the transport; the transport then dials that address itself,
 * because the probes close their connections after the handshake. The two racing coroutines share
 * a Race object and may outlive the call that waits for them. Inside the transport dial_mu_ is
 * taken before mu_, and mu_ is not held across a co_await.
 */
#include "dns/doh_h3.h"

#include <algorithm>
#include <cctype>

#include "common/net/hostport.h"
#include "common/quic/http3.h"
#include "component/tls/conn.h"
#include "component/tls/fingerprint.h"
#include "lib/quic/errors.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "log/log.h"

namespace tarvok::dns {

namespace net = common::net;
namespace quic = common::quic;
using lib::runtime::Context;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;
template <typename T>
using Awaitable = boost::asio::awaitable<T>;

namespace {

// H3_NO_ERROR: the application code of a clean HTTP/3 close.
constexpr uint64_t kH3NoError = 0x100;
constexpr auto kProbeTLSTimeout = std::chrono::seconds(10);

class H3Transport final : public DoHTransport {
 public:
  explicit H3Transport(H3TransportOptions opt) : opt_(std::move(opt)) {}
  ~H3Transport() override { (void)Close(); }

  Awaitable<Result<DoHResponse>> RoundTrip(Context ctx, DoHRequest req) override {
    {
      // An early refusal only. Close may still run after this block, so Get looks at closed_ again
      // before and after its dial.
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(lib::runtime::ErrClosed());
    }
    auto get = Get(ctx);
    auto c = co_await std::move(get);
    if (!c) co_return Fail(c.error());
    quic::H3Message m;
    // A GET that may go as early data is a GET on the wire.
    const std::string method = req.method == "GET_0RTT" ? "GET" : req.method;
    // HTTP/3 requires the pseudo-headers to come before the ordinary fields, so they are set first
    // and req.headers is appended.
    m.headers = {{":method", method}, {":scheme", req.scheme}, {":authority", req.authority}, {":path", req.target}};
    for (auto& [name, value] : req.headers) {
      std::string lower = name;
      // HTTP/3 field names must be lowercase: "Accept" goes out as "accept". The unsigned char
      // parameter matters, since tolower is undefined for negative values.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      m.headers.push_back({std::move(lower), value});
    }
    const net::Deadline deadline = ctx.Deadline().value_or(net::kNoDeadline);
    {
      std::lock_guard lock(mu_);
      // Counted so that CloseIdleConnections leaves the connection alone while a request is using
      // it. The decrement below comes before the result is examined, so a failed trip is uncounted
      // too.
      ++in_flight_;
    }
    auto trip = c->client->RoundTrip(std::move(m), deadline);
    auto bounded = lib::runtime::RunUnder(ctx, std::move(trip));
    auto resp = co_await std::move(bounded);
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    if (!resp) {
      // A connection that ended is not handed out again.
      if (lib::quic::IsNetworkLevel(resp.error())) Drop(*c);
      // Once ctx has ended, its error is reported instead of the transport error that the
      // cancellation may have caused.
      if (auto e = ctx.Err()) co_return Fail(e);
      co_return Fail(resp.error());
    }
    DoHResponse out;
    for (const auto& h : resp->headers) {
      // atoi gives 0 for text that is not a number, so a missing and a malformed status both end
      // in the failure below.
      if (h.name == ":status") out.status = std::atoi(h.value.c_str());
    }
    if (out.status == 0) co_return Fail("http3: a response without a status");
    // An oversized body does not fail the whole trip: the caller still gets the status, with the
    // error in place of the body. A body of exactly kMaxDoHBodySize bytes is accepted.
    if (resp->body.size() > kMaxDoHBodySize) {
      out.body = Fail(Errorf("http3: body of {} bytes is longer than {}", resp->body.size(), kMaxDoHBodySize));
    } else {
      out.body = std::move(resp->body);
    }
    co_return out;
  }

  // The transport stays usable afterwards: with the cache empty, the next request dials again.
  // With a request in flight nothing is closed, and the call does not wait for it.
  void CloseIdleConnections() override {
    std::shared_ptr<quic::Connection> idle;
    {
      std::lock_guard lock(mu_);
      if (in_flight_ > 0) return;
      idle = std::move(cached_.conn);
      cached_ = {};
    }
    if (idle) idle->Close(kH3NoError, "");
  }

  Status Close() override {
    std::shared_ptr<quic::Connection> c;
    {
      std::lock_guard lock(mu_);
      // Final, unlike CloseIdleConnections. A dial under way finds the flag set when it finishes
      // and closes its own connection. A second Close finds an empty cache and succeeds.
      closed_ = true;
      c = std::move(cached_.conn);
      cached_ = {};
    }
    if (c) c->Close(kH3NoError, "");
    return {};
  }

  bool EarlyData() const override { return true; }

 private:
  // Both pointers are set together or empty together. Callers receive a copy, which keeps the pair
  // alive even if the cache is cleared meanwhile.
  struct Cached {
    std::shared_ptr<quic::Connection> conn;
    std::shared_ptr<quic::H3Client> client;
  };

  // The cached connection first; a new one only when there is none.
  Awaitable<Result<Cached>> Get(Context ctx) {
    {
      std::lock_guard lock(mu_);
      if (cached_.conn) co_return cached_;
    }
    auto locking = dial_mu_.Lock(ctx);
    auto held = co_await std::move(locking);
    if (!held) co_return Fail(held.error());
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(lib::runtime::ErrClosed());
      if (cached_.conn) co_return cached_;
    }
    auto tls = opt_.quic->WithSessionCache(*opt_.tls);
    tls->early_data = true;
    // Copies the settings current at this dial, so setting tls below does not change the shared
    // object.
    auto cfg = std::make_shared<lib::quic::Config>(*opt_.quic->Current());
    cfg->tls = std::move(tls);
    auto dial = DialQUIC(ctx, *opt_.dialer, opt_.address, std::move(cfg), opt_.quic.get());
    auto conn = co_await std::move(dial);
    if (!conn) co_return Fail(conn.error());
    auto make = quic::H3Client::Make(*conn);
    auto client = co_await std::move(make);
    if (!client) {
      (*conn)->Close(kH3NoError, "");
      co_return Fail(client.error());
    }
    Cached made{*conn, *client};
    {
      std::lock_guard lock(mu_);
      // Close may have run during the dial. Caching the connection then would leave it open with
      // nothing left to close it.
      if (!closed_) {
        cached_ = made;
        co_return made;
      }
    }
    made.conn->Close(kH3NoError, "");
    co_return Fail(lib::runtime::ErrClosed());
  }

  void Drop(const Cached& c) {
    {
      std::lock_guard lock(mu_);
      // Compared because a newer connection may already be cached. If requests A and B fail on
      // connection 1 and a third has dialled connection 2, B's late Drop closes 1 again and leaves
      // 2 cached.
      if (cached_.conn == c.conn) cached_ = {};
    }
    c.conn->Close(kH3NoError, "");
  }

  H3TransportOptions opt_;
  lib::runtime::AsyncMutex dial_mu_;  // one dial at a time
  std::mutex mu_;                     // guards the fields below
  bool closed_ = false;
  Cached cached_;
  int in_flight_ = 0;
};

// The first of the probe's two results; the later one is dropped.
struct Race {
  std::mutex mu;
  bool decided = false;
  // Tells who reported first, not who succeeded: a QUIC failure that comes first also sets it. An
  // empty err means that the handshake completed.
  bool quic_first = false;
  Error err;
  lib::runtime::Event done;

  void Report(bool is_quic, Error e) {
    std::lock_guard lock(mu);
    if (decided) return;
    decided = true;
    quic_first = is_quic;
    err = std::move(e);
    done.Set();
  }
};

// Arguments are taken by value because the coroutine is spawned and can outlive ProbeHTTP3.
// DialQUIC is lent references into this frame, which lives until the dial ends.
Awaitable<void> ProbeQUIC(Context ctx, std::shared_ptr<Race> race, std::shared_ptr<DNSDialer> dialer,
                          std::string address, std::string upstream, std::shared_ptr<const lib::quic::Config> cfg) {
  const auto start = std::chrono::steady_clock::now();
  auto dial = DialQUIC(ctx, *dialer, address, std::move(cfg));
  auto conn = co_await std::move(dial);
  if (!conn) {
    race->Report(true, Errorf("opening QUIC connection to {}: {}", upstream, conn.error()));
    co_return;
  }
  (*conn)->Close(0, "");
  race->Report(true, Error());
  log::Debugln("elapsed on establishing a QUIC connection: {}",
               lib::runtime::FormatDuration(std::chrono::steady_clock::now() - start));
}

Awaitable<Status> DialTLS(Context ctx, DNSDialer& dialer, const std::string& host_port,
                          std::shared_ptr<const component::tls::TLSContext> tls) {
  auto dial = dialer.DialContext(std::move(ctx), "tcp", host_port);
  auto raw = co_await std::move(dial);
  if (!raw) co_return Fail(raw.error());
  auto tc = component::tls::Client(*raw, std::move(tls));
  // If the TLS layer cannot be made, the raw connection must be closed here; after this point the
  // code closes tc alone.
  if (!tc) {
    (void)(*raw)->Close();
    co_return Fail(tc.error());
  }
  // The handshake is bounded by its own deadline, not by ctx.
  const auto deadline = net::DeadlineClock::now() + kProbeTLSTimeout;
  if (auto st = (*tc)->SetReadDeadline(deadline); !st) {
    log::Errorln("cannot set deadline: {}", st.error());
    (void)(*tc)->Close();
    co_return Fail(st.error());
  }
  (void)(*tc)->SetWriteDeadline(deadline);
  // An empty context is passed, so a probe whose race is already over may keep running for up to
  // 10 seconds, until the deadline set above.
  auto handshake = (*tc)->Handshake(Context());
  auto shook = co_await std::move(handshake);
  (void)(*tc)->Close();
  co_return shook;
}

Awaitable<void> ProbeTLS(Context ctx, std::shared_ptr<Race> race, std::shared_ptr<DNSDialer> dialer,
                         std::string host_port, std::shared_ptr<const component::tls::TLSContext> tls) {
  const auto start = std::chrono::steady_clock::now();
  auto dial = DialTLS(std::move(ctx), *dialer, host_port, std::move(tls));
  auto st = co_await std::move(dial);
  if (!st) {
    race->Report(false, Errorf("opening TLS connection: {}", st.error()));
    co_return;
  }
  race->Report(false, Error());
  log::Debugln("elapsed on establishing a TLS connection: {}",
               lib::runtime::FormatDuration(std::chrono::steady_clock::now() - start));
}

}  // namespace

std::shared_ptr<DoHTransport> NewHTTP3Transport(H3TransportOptions opt) {
  return std::make_shared<H3Transport>(std::move(opt));
}

Result<std::shared_ptr<lib::tls::Config>> QUICTLS(const component::ca::Config& tls, const std::string& host_port) {
  auto converted = component::tls::UConfig(tls);
  if (!converted) return Fail(converted.error());
  // "dns.example:443" gives the server name "dns.example". If host_port cannot be split, it is
  // used whole.
  auto split = net::SplitHostPort(host_port);
  (*converted)->server_name = split ? split->host : host_port;
  // Over QUIC only HTTP/3 can be spoken.
  (*converted)->next_protos = {"h3"};
  return std::move(*converted);
}

Awaitable<Result<std::string>> ProbeHTTP3(Context ctx, ProbeOptions opt) {
  auto resolve = ResolveUDP(ctx, *opt.dialer, opt.host_port);
  auto address = co_await std::move(resolve);
  if (!address) co_return Fail(Errorf("failed to dial: {}", address.error()));
  // With nothing to race, resolving the name is the whole job, and no handshake is tried.
  if (!opt.race) co_return std::move(*address);

  // Neither handshake may resume a session or run a custom check.
  component::ca::Config plain = *opt.tls;
  plain.verify_peer_certificate = nullptr;
  // Both sides start from the same stripped settings, but QUIC offers "h3" alone while the TLS
  // side keeps the ALPN list of the upstream.
  auto qtls = QUICTLS(plain, opt.host_port);
  if (!qtls) co_return Fail(qtls.error());
  (*qtls)->early_data = true;
  auto qcfg = std::make_shared<lib::quic::Config>(*opt.quic->Current());
  qcfg->tls = std::move(*qtls);
  auto tls_ctx = component::tls::NewClientContext(std::make_shared<component::ca::Config>(plain));
  if (!tls_ctx) co_return Fail(tls_ctx.error());

  auto race = std::make_shared<Race>();
  auto ex = lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
  lib::runtime::Spawn(ex, ProbeQUIC(ctx, race, opt.dialer, *address, opt.addr, std::move(qcfg)));
  lib::runtime::Spawn(ex, ProbeTLS(ctx, race, opt.dialer, opt.host_port, *tls_ctx));
  // If ctx ends first, its error is returned. The probes are not joined, and they keep race alive
  // through their own pointers.
  auto wait = race->done.Wait(ctx);
  if (auto st = co_await std::move(wait); !st) co_return Fail(st.error());
  std::lock_guard lock(race->mu);
  if (race->quic_first) {
    if (race->err) co_return Fail(race->err);
    co_return std::move(*address);
  }
  // TLS failed before QUIC reported, so HTTP/3 is chosen without waiting to learn whether QUIC
  // works; the transport's own dial will show that.
  if (race->err) {
    log::Debugln("probing TLS: {}", race->err);
    co_return std::move(*address);
  }
  co_return Fail("TLS was faster than QUIC, prefer it");
}

}  // namespace tarvok::dns
