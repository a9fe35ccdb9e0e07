/*
 * Sends DNS queries over HTTPS as GET requests, on one transport shared by concurrent exchanges.
 * An exchange fetches the transport or has it built, sends the packed query and, when a transport
 * that had served before looks stale, replaces it and tries again. Two locks divide the work: mu_
 * guards the client_ pointer for moments only, while client_mu_ is awaited and held through a
 * whole build, so that one query builds and the others wait for its result. A build tries HTTP/3
 * first if it is enabled and falls back to HTTP/1.1 or HTTP/2 over TLS.
 */
#include "dns/doh.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "common/convert/base64.h"
#include "common/net/hostport.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "dns/doh_h3.h"
#include "log/log.h"

namespace tarvok::dns {

namespace net = common::net;
using lib::runtime::Errorf;
using lib::runtime::Fail;

namespace {

// The longest wait for client_mu_ after which a query still starts a build of its own.
constexpr auto kClientLockLimit = std::chrono::seconds(30);
// How much of an undecodable body an error shows.
constexpr size_t kShownBodyBytes = 64;

bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A body printed for people: printable ASCII as it is, everything else as
// \xHH, at most kShownBodyBytes of it, in quotes. The bytes come from a
// stranger and end up in logs, so no control byte passes through.
std::string ShowBody(std::span<const uint8_t> body) {
  std::string out = "\"";
  const size_t n = std::min(body.size(), kShownBodyBytes);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = body[i];
    // The backslash is escaped too, so a body holding the four characters \x0a shows as \\x0a and
    // cannot be mistaken for an escaped line feed.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += '"';
  // Tells that the text was cut and how long the body was: 100 bytes show as the first 64 followed
  // by "... (100 bytes)".
  if (body.size() > n) out += fmt::format("... ({} bytes)", body.size());
  return out;
}

// A failure worth a fresh client and another try: the request timed out,
// or the QUIC connection ended in a way a new one cures.
bool ShouldRetry(const Error& err) { return err.Timeout() || IsQUICRetryError(err); }

bool IsCancelOrDeadline(const Error& err) {
  return Is(err, lib::runtime::ErrCanceled()) || Is(err, lib::runtime::ErrDeadlineExceeded());
}

}  // namespace

const Error& ErrDoHIdMismatch() {
  // Allocated once and never freed, so the reference stays valid even for code that runs during
  // static destruction.
  static const Error& e = *new Error(Error::Sentinel("dns: id mismatch"));
  return e;
}

DnsOverHttps::DnsOverHttps(const std::string& addr,
                           std::shared_ptr<component::resolver::Resolver> resolver, bool prefer_h3,
                           const std::map<std::string, std::string>& params,
                           std::shared_ptr<constant::ProxyAdapter> proxy_adapter,
                           const std::string& proxy_name) {
  if (auto u = boost::urls::parse_uri(addr)) url_ = *u;
  http_versions_ = {kHTTPVersion11, kHTTPVersion2};
  // Preferring HTTP/3 adds it beside the other versions, which stay as a fallback. The parameter
  // h3=true below replaces the list instead, so such an upstream fails when HTTP/3 does.
  if (prefer_h3) http_versions_.push_back(kHTTPVersion3);
  if (auto it = params.find("h3"); it != params.end() && it->second == "true") {
    http_versions_ = {kHTTPVersion3};
  }
  addr_ = std::string(url_.buffer());
  dialer_ = DNSDialerFactoryFunc(std::move(resolver), std::move(proxy_adapter), proxy_name);
  auto it = params.find("skip-cert-verify");
  skip_cert_verify_ = it != params.end() && it->second == "true";
}

DnsOverHttps::~DnsOverHttps() { (void)Close(); }

// Hands out a shared reference, so an exchange's transport object stays alive even if another
// query replaces it meanwhile.
std::shared_ptr<DoHTransport> DnsOverHttps::Current() {
  std::lock_guard lock(mu_);
  return client_;
}

// Takes the transport out under mu_ and closes it after the lock is released, so other queries are
// not held up by the closing. client_ is then null and the next query builds a new one. A build
// already under way is not stopped: it stores its transport when done.
void DnsOverHttps::ResetConnection() {
  std::shared_ptr<DoHTransport> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(client_);
  }
  if (old) {
    old->CloseIdleConnections();
    (void)old->Close();
  }
}

// Closes the transport but leaves client_ pointing to it; ResetConnection is the call that makes
// the next query build another.
Status DnsOverHttps::Close() {
  auto c = Current();
  if (!c) return {};
  c->CloseIdleConnections();
  return c->Close();
}

Awaitable<Result<Message>> DnsOverHttps::ExchangeContext(Context ctx, Message query) {
  // The wire carries id 0 (RFC 8484 section 4.1, for HTTP caching); the
  // caller gets its own id back.
  const uint16_t id = query.Id();
  // ExchangeHTTPS compares the reply's id with this 0, so the caller's id may go back in only
  // after the last attempt.
  query.SetId(0);
  auto get = GetClient(ctx);
  auto got = co_await std::move(get);
  if (!got) co_return Fail(Errorf("failed to init http client: {}", got.error()));
  auto client = got->client;
  auto first = ExchangeHTTPS(ctx, client, query);
  auto reply = co_await std::move(first);
  // Only a client that served before can have gone stale; a new one that
  // times out would time out again.
  for (int retry = 0; got->existed && retry < 2 && !reply && ShouldRetry(reply.error()) && !ctx.Err();
       ++retry) {
    // At most two resets, so three requests in all. The reset runs under a context of its own: the
    // new client serves other queries too, and this caller giving up must not abort its making.
    auto reset = ResetClient(Context(), reply.error(), client);
    auto fresh = co_await std::move(reset);
    if (!fresh) co_return Fail(Errorf("failed to reset http client: {}", fresh.error()));
    client = *fresh;
    auto again = ExchangeHTTPS(ctx, client, query);
    reply = co_await std::move(again);
  }
  // A canceled or expired exchange says nothing against the client, which stays for the others.
  // After other failures it is replaced, but this query still fails, with the outcome of the reset
  // added to its error.
  if (!reply && !IsCancelOrDeadline(reply.error())) {
    // The next query starts on fresh connections.
    auto reset = ResetClient(Context(), reply.error(), client);
    auto fresh = co_await std::move(reset);
    if (fresh) co_return Fail(Errorf("{} (resErr:<nil>)", reply.error()));
    co_return Fail(Errorf("{} (resErr:{})", reply.error(), fresh.error()));
  }
  if (reply) reply->SetId(id);
  co_return reply;
}

Awaitable<Result<DnsOverHttps::Got>> DnsOverHttps::GetClient(Context ctx) {
  // Nearly every exchange finds the client made: it needs no turn at the
  // lock that makes one.
  if (auto c = Current()) co_return Got{c, true};
  // Measured from before the lock, so the time spent behind other queries' builds counts.
  const auto start = std::chrono::steady_clock::now();
  auto locking = client_mu_.Lock(ctx);
  auto lock = co_await std::move(locking);
  if (!lock) co_return Fail(lock.error());
  // Another query may have finished a build during the wait. Its client counts as existing, which
  // allows this exchange to retry.
  if (auto c = Current()) co_return Got{c, true};
  const auto waited = std::chrono::steady_clock::now() - start;
  // A query that has waited over 30 seconds gives up here instead of adding a build of its own to
  // the delay; leaving frees the lock for the next in line.
  if (waited > kClientLockLimit) {
    co_return Fail(Errorf("timeout exceeded: {}", lib::runtime::FormatDuration(waited)));
  }
  log::Debugln("creating a new http client");
  auto create = CreateClient(ctx);
  auto made = co_await std::move(create);
  {
    std::lock_guard guard(mu_);
    // A failed build leaves null, so the next query tries again. mu_ is taken only now because it
    // must not be held across the co_await above.
    client_ = made ? *made : nullptr;
  }
  if (!made) co_return Fail(made.error());
  // Reported as new, which keeps ExchangeContext from retrying on it.
  co_return Got{*made, false};
}

Awaitable<Result<std::shared_ptr<DoHTransport>>> DnsOverHttps::ResetClient(Context ctx, Error reason,
                                                                          std::shared_ptr<DoHTransport> failed) {
  // The same lock as in GetClient, so a reset and a first build cannot run side by side.
  auto locking = client_mu_.Lock(ctx);
  auto lock = co_await std::move(locking);
  if (!lock) co_return Fail(lock.error());
  std::shared_ptr<DoHTransport> old;
  {
    std::lock_guard guard(mu_);
    // Exchanges that failed together on one client make one new client:
    // the first failure replaced it, the others take the replacement
    // instead of closing it under the exchanges it already carries.
    if (client_ && client_ != failed) co_return client_;
    // From here until the new client is stored client_ is null, so arriving queries miss the quick
    // path in GetClient and wait at client_mu_.
    old = std::move(client_);
  }
  if (old) {
    old->CloseIdleConnections();
    // The old client is being dropped either way, so a failed close is logged and does not stop
    // the replacement.
    if (auto st = old->Close(); !st) log::Warnln("warning: failed to close the old http client: {}", st.error());
  }
  log::Debugln("re-creating the http client due to {}", reason);
  auto create = CreateClient(ctx);
  auto made = co_await std::move(create);
  {
    std::lock_guard guard(mu_);
    client_ = made ? *made : nullptr;
  }
  co_return made;
}

Awaitable<Result<std::shared_ptr<DoHTransport>>> DnsOverHttps::CreateClient(Context ctx) {
  auto build = NewTransport(ctx);
  auto transport = co_await std::move(build);
  if (!transport) co_return Fail(Errorf("[{}] initializing http transport: {}", addr_, transport.error()));
  co_return std::move(*transport);
}

Awaitable<Result<std::shared_ptr<DoHTransport>>> DnsOverHttps::NewTransport(Context ctx) {
  HttpTransportOptions opt;
  opt.dialer = dialer_;
  // An IPv6 host comes without its brackets, as the TLS server name needs it; JoinHostPort puts
  // them back for dialing.
  const std::string host = url_.host_address();
  std::string port = url_.port();
  if (port.empty()) port = url_.scheme() == "http" ? "80" : "443";
  opt.address = net::JoinHostPort(host, port);
  // Plain HTTP leaves before any TLS setup, so HTTP/3 is not tried for it whatever the version
  // list says.
  if (url_.scheme() == "http") co_return NewHttpTransport(std::move(opt));

  auto cfg = std::make_shared<component::ca::Config>();
  cfg->server_name = host;
  cfg->insecure_skip_verify = skip_cert_verify_;
  cfg->min_version = 0x0303;  // TLS 1.2
  // The version names double as the protocols offered in the TLS handshake (ALPN).
  cfg->next_protos = http_versions_;
  component::ca::Option ca_opt;
  ca_opt.TLSConfig = cfg;
  auto full = component::ca::GetTLSConfig(ca_opt);
  if (!full) co_return Fail(full.error());

  Error why_not_h3;
  if (Has(http_versions_, kHTTPVersion3)) {
    auto h3 = NewHTTP3Transport(ctx, *full, opt.address);
    auto t = co_await std::move(h3);
    if (t) {
      log::Debugln("[{}] using HTTP/3 for this upstream: QUIC was faster", addr_);
      co_return std::move(*t);
    }
    // Not returned: the reason goes to the debug log, and the other versions get their turn.
    why_not_h3 = t.error();
  }
  if (why_not_h3) {
    log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr_, why_not_h3);
  } else {
    log::Debugln("[{}] using HTTP/2 for this upstream: <nil>", addr_);
  }
  // With h3=true the list holds HTTP/3 alone, so coming this far means it failed and nothing is
  // left to fall back to.
  if (!Has(http_versions_, kHTTPVersion11) && !Has(http_versions_, kHTTPVersion2)) {
    co_return Fail("HTTP1/1 and HTTP2 are not supported by this upstream");
  }
  auto tls = component::tls::NewClientContext(*full);
  if (!tls) co_return Fail(tls.error());
  opt.tls = *tls;
  co_return NewHttpTransport(std::move(opt));
}

Awaitable<Result<std::shared_ptr<DoHTransport>>> DnsOverHttps::NewHTTP3Transport(
    Context ctx, std::shared_ptr<const component::ca::Config> tls, const std::string& host_port) {
  if (!Has(http_versions_, kHTTPVersion3)) co_return Fail("HTTP3 support is not enabled");
  ProbeOptions probe;
  probe.dialer = dialer_;
  probe.host_port = host_port;
  probe.addr = addr_;
  probe.tls = tls;
  probe.quic = quic_;
  // There is something to race against only if an older version is enabled too; with h3=true this
  // is false.
  probe.race = Has(http_versions_, kHTTPVersion11) || Has(http_versions_, kHTTPVersion2);
  auto probing = ProbeHTTP3(ctx, std::move(probe));
  auto address = co_await std::move(probing);
  if (!address) co_return Fail(address.error());
  // QUIC gets a configuration derived from the shared one, which stays as it is for the fallback
  // over TCP.
  auto qtls = QUICTLS(*tls, host_port);
  if (!qtls) co_return Fail(qtls.error());
  H3TransportOptions opt;
  opt.dialer = dialer_;
  // The address the probe settled on, not the configured host and port.
  opt.address = std::move(*address);
  opt.tls = std::move(*qtls);
  opt.quic = quic_;
  // Qualified because the member function of the same name would hide the free one.
  co_return dns::NewHTTP3Transport(std::move(opt));
}

Awaitable<Result<Message>> DnsOverHttps::ExchangeHTTPS(Context ctx, std::shared_ptr<DoHTransport> client,
                                                        Message query) {
  auto packed = query.Pack();
  if (!packed) co_return Fail(Errorf("packing message: {}", packed.error()));
  // Works on a copy, since url_ is shared by concurrent exchanges. Setting the query replaces one
  // that the configured address may carry.
  boost::urls::url u = url_;
  // The URL-safe alphabet without padding, as RFC 8484 asks for the dns parameter.
  const std::string encoded = common::convert::EncodeBase64URLRaw(
      std::string_view(reinterpret_cast<const char*>(packed->data()), packed->size()));
  u.set_encoded_query("dns=" + encoded);
  const std::string shown(u.buffer());

  DoHRequest req;
  // The transport decides whether the request may go out as early data; the method name carries
  // that choice to it.
  req.method = client->EarlyData() ? "GET_0RTT" : "GET";
  req.scheme = url_.scheme();
  std::string authority(url_.encoded_host_and_port());
  if ((req.scheme == "https" && url_.port() == "443") || (req.scheme == "http" && url_.port() == "80")) {
    authority = std::string(url_.encoded_host());
  }
  req.authority = std::move(authority);
  req.target = std::string(u.encoded_resource());
  if (req.target.empty() || req.target.front() != '/') req.target.insert(0, "/");
  req.headers = {{"Accept", "application/dns-message"}, {"User-Agent", ""}};

  // Each attempt gets its own limit within the caller's context, so whichever ends first stops it.
  // The body arrives with the response, so reading it falls under the same limit.
  auto [rctx, cancel] = lib::runtime::WithTimeout(ctx, request_timeout_);
  auto trip = client->RoundTrip(rctx, std::move(req));
  auto resp = co_await std::move(trip);
  cancel();
  if (!resp) co_return Fail(Errorf("requesting {}: {}", shown, resp.error()));
  if (!resp->body) co_return Fail(Errorf("reading {}: {}", shown, resp->body.error()));
  if (resp->status != 200) {
    co_return Fail(Errorf("expected status {}, got {} from {}", 200, resp->status, shown));
  }
  // The body is parsed only after a 200; an undecodable one is quoted in the error through
  // ShowBody.
  auto reply = Message::Parse(*resp->body);
  if (!reply) {
    co_return Fail(Errorf("unpacking response from {}: body is {}: {}", shown, ShowBody(*resp->body),
                          reply.error()));
  }
  // ExchangeContext sent id 0, so a reply with any other id is refused even if the rest of it
  // parses.
  if (reply->Id() != query.Id()) co_return Fail(ErrDoHIdMismatch());
  co_return std::move(*reply);
}

}  // namespace tarvok::dns
