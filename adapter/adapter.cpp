/*
 * Times an HTTP HEAD sent through a proxy and keeps the outcome as liveness and a short history.
 * URLTest runs RunTest, which reads the URL as a dial destination and a request target, dials
 * through the adapter, adds TLS for https and sends one HEAD, or two in unified mode. Record then
 * files the result twice, for the proxy as a whole and under the tested URL, and the query methods
 * and ToJSON answer from those two places. The hook and the unified flag are process-wide, while
 * histories and the URL map belong to one Proxy and have their own mutexes.
 */
#include "adapter/adapter.h"

#include <algorithm>
#include <charconv>

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "log/log.h"

namespace tarvok::adapter {

namespace net = common::net;
using lib::runtime::Error;
using lib::runtime::Errorf;
using lib::runtime::Fail;

namespace {

std::mutex g_hooks_mu;
URLTestHookFn g_url_test_hook;
std::atomic<bool> g_unified_delay{false};

// Starts once the dial has succeeded and covers the handshake and the HEAD requests together; the
// dial runs under the caller's context instead.
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::chrono::seconds kTLSHandshakeTimeout{10};
// Checked before each read, so the text held can pass it by one buffer: at exactly 65536 bytes one
// more read may bring it to 69632, and the next round fails.
constexpr size_t kMaxHeader = 64 * 1024;

struct Target {
  bool https = false;
  std::string host;       // without brackets
  std::string authority;  // Host header
  std::string path;       // request target
};

Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail(Error::New(u.error().message()));
  Target t;
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  t.https = scheme == "https";
  t.host = std::string(u->host_address());
  t.authority = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_target());
  if (t.path.empty()) t.path = "/";
  return t;
}

// One HEAD request and its status line; the connection stays open for the
// next request.
boost::asio::awaitable<Result<int>> Head(Context ctx, std::shared_ptr<net::Conn> conn,
                                         const Target& t) {
  std::string req = fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\n\r\n", t.path, t.authority);
  auto write = conn->Write(std::as_bytes(std::span(req)));
  auto request_sent = RunUnder(ctx, std::move(write));
  auto w = co_await std::move(request_sent);
  if (!w) co_return Fail(w.error());
  std::string head;
  std::array<std::byte, 4096> buf;
  for (;;) {
    // The search covers all that has arrived, so a blank line split between two reads is still
    // found.
    auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (head.size() > kMaxHeader) co_return Fail(Error::New("http: response header too large"));
    auto read = conn->Read(buf);
    auto response_read = RunUnder(ctx, std::move(read));
    auto r = co_await std::move(response_read);
    if (!r) {
      // Once the context has ended, its error replaces the read's, so the caller sees the timeout
      // or cancellation as the cause.
      if (ctx.Err()) co_return Fail(ctx.Err());
      co_return Fail(r.error());
    }
    head.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  // "HTTP/1.1 200 OK"
  auto sp = head.find(' ');
  // With that line the space is at 8 and the code fills 9 to 11, so 12 characters must be present
  // before from_chars gets the range.
  if (head.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos || head.size() < sp + 4) {
    co_return Fail(Error::New("malformed HTTP response"));
  }
  int code = 0;
  auto [p, ec] = std::from_chars(head.data() + sp + 1, head.data() + sp + 4, code);
  if (ec != std::errc()) co_return Fail(Error::New("malformed HTTP status code"));
  co_return code;
}

// TLS over the proxied connection with the engine's roots and clock, for the
// URL's host (SNI unless it is an address).
boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> Handshake(
    Context ctx, std::shared_ptr<net::Conn> conn, std::string host) {
  // Fetched for each handshake, so a root added between two tests counts from the next one on.
  auto cfg = component::ca::GetTLSConfig({});
  if (!cfg) co_return Fail(cfg.error());
  (*cfg)->server_name = host;
  auto tc = component::tls::Client(conn, *cfg);
  if (!tc) co_return Fail(tc.error());
  // A tighter limit within the request's own. cancel runs before the result is looked at, so
  // success and failure both release the derived context.
  auto [hs_ctx, cancel] = lib::runtime::WithTimeout(ctx, kTLSHandshakeTimeout);
  auto handshake = (*tc)->Handshake(hs_ctx);
  auto st = co_await std::move(handshake);
  cancel();
  if (!st) co_return Fail(st.error());
  co_return std::shared_ptr<net::Conn>(*tc);
}

}  // namespace

void SetURLTestHook(URLTestHookFn hook) {
  std::lock_guard lock(g_hooks_mu);
  g_url_test_hook = std::move(hook);
}
void SetUnifiedDelay(bool enabled) { g_unified_delay.store(enabled); }
bool UnifiedDelayEnabled() { return g_unified_delay.load(); }

namespace detail {
uint16_t SaturatedDelay(std::chrono::nanoseconds elapsed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // 0 marks a failed test: a success on the same host or LAN, faster than
  // a millisecond, must not read as one.
  if (ms < 1) return 1;
  return ms > 0xFFFF ? uint16_t{0xFFFF} : static_cast<uint16_t>(ms);
}
}  // namespace detail

Result<std::shared_ptr<constant::Metadata>> URLToMetadata(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail(Error::New(u.error().message()));
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  std::string port;
  if (u->has_port()) {
    port = std::string(u->port());
  } else if (scheme == "http") {
    port = "80";
  } else if (scheme == "https") {
    port = "443";
  } else {
    return Fail(Errorf("{} scheme not Support", url));
  }
  std::string host(u->host_address());
  // host_address drops the brackets of an IPv6 literal. They go back on here, as in
  // [2001:db8::1]:443, or the port would run into the address.
  std::string hostport = host.find(':') != std::string::npos
                             ? fmt::format("[{}]:{}", host, port)
                             : fmt::format("{}:{}", host, port);
  auto m = std::make_shared<constant::Metadata>();
  if (auto s = m->SetRemoteAddress(hostport); !s) return Fail(s.error());
  return m;
}

// The newest entry is at the back, where Last looks; an eleventh entry pushes out the oldest.
void Proxy::History::Put(constant::DelayHistory h) {
  std::lock_guard lock(mu);
  items.push_back(h);
  while (items.size() > kHistoryLen) items.pop_front();
}
std::vector<constant::DelayHistory> Proxy::History::Copy() const {
  std::lock_guard lock(mu);
  return {items.begin(), items.end()};
}
std::optional<constant::DelayHistory> Proxy::History::Last() const {
  std::lock_guard lock(mu);
  if (items.empty()) return std::nullopt;
  return items.back();
}

Proxy::Proxy(std::shared_ptr<constant::ProxyAdapter> adapter) : adapter_(std::move(adapter)) {}

std::shared_ptr<Proxy> NewProxy(std::shared_ptr<constant::ProxyAdapter> adapter) {
  return std::make_shared<Proxy>(std::move(adapter));
}

// Null means the URL has no record on this proxy. The shared pointer keeps the state usable after
// the lock is released.
std::shared_ptr<Proxy::State> Proxy::StateFor(std::string_view url) const {
  std::lock_guard lock(extra_mu_);
  auto it = extra_.find(url);
  return it == extra_.end() ? nullptr : it->second;
}

// A URL without its own record takes the overall flag, which starts true and follows the latest
// recorded test of whichever URL.
bool Proxy::AliveForTestUrl(std::string_view url) const {
  if (auto s = StateFor(url)) return s->alive.load();
  return alive_.load();
}

std::vector<constant::DelayHistory> Proxy::DelayHistory() const { return history_.Copy(); }

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  // Held while each history takes its own mutex. Record lets go of this lock before it calls Put,
  // so the two are not taken in the opposite order.
  std::lock_guard lock(extra_mu_);
  for (const auto& [url, s] : extra_) {
    out[url] = constant::ProxyState{s->alive.load(), s->history.Copy()};
  }
  return out;
}

// An untested URL, a failed test and an unexpected status all come out as kNoDelay.
uint16_t Proxy::LastDelayForTestUrl(std::string_view url) const {
  auto s = StateFor(url);
  if (!s || !s->alive.load()) return kNoDelay;
  auto last = s->history.Last();
  if (!last || last->Delay == 0) return kNoDelay;
  return last->Delay;
}

// ok means an HTTP status came back, status_ok that it was an expected one. A 301 where 200/204 is
// wanted leaves the proxy alive with its delay in the overall history, but marks the URL dead and
// stores 0 there.
void Proxy::Record(const std::string& url, uint16_t delay, bool ok, bool status_ok) {
  URLTestHookFn hook;
  {
    std::lock_guard lock(g_hooks_mu);
    // Copied under the lock and called after it, so a hook may itself call SetURLTestHook without
    // deadlock.
    hook = g_url_test_hook;
  }
  if (hook) hook(url, adapter_->Name(), delay);
  constant::DelayHistory rec{std::chrono::system_clock::now(), ok ? delay : uint16_t{0}};
  alive_.store(ok);
  history_.Put(rec);
  std::shared_ptr<State> state;
  {
    std::lock_guard lock(extra_mu_);
    // The first test of a URL creates its state. The lock covers just the map; the copied pointer
    // serves the updates below.
    auto& slot = extra_[url];
    if (!slot) slot = std::make_shared<State>();
    state = slot;
  }
  bool url_alive = ok && status_ok;
  state->alive.store(url_alive);
  if (!status_ok) rec.Delay = 0;
  state->history.Put(rec);
}

namespace {

// An early return sets err and leaves delay 0 and status_ok false, the values Record needs for a
// failure.
struct TestOutcome {
  uint16_t delay = 0;
  Error err;
  bool status_ok = false;
};

boost::asio::awaitable<TestOutcome> RunTest(std::shared_ptr<constant::ProxyAdapter> adapter,
                                            Context ctx, std::string url,
                                            constant::StatusRanges expected, bool unified) {
  TestOutcome out;
  auto m = URLToMetadata(url);
  if (!m) {
    out.err = m.error();
    co_return out;
  }
  auto target = ParseTarget(url);
  if (!target) {
    out.err = target.error();
    co_return out;
  }
  // Taken before the dial, so outside unified mode the delay includes connection setup, any TLS
  // handshake and the first answer.
  auto start = std::chrono::steady_clock::now();
  auto dialing = adapter->DialContext(ctx, *m);
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    out.err = dialed.error();
    co_return out;
  }
  std::shared_ptr<net::Conn> conn = *dialed;
  struct Closer {
    // Points at the variable, not at the connection: after the TLS handshake conn is replaced, and
    // the destructor then closes the TLS connection.
    std::shared_ptr<net::Conn>* c;
    ~Closer() {
      if (*c) (void)(*c)->Close();
    }
  } closer{&conn};
  auto [req_ctx, cancel] = lib::runtime::WithTimeout(ctx, kRequestTimeout);
  // Declared after closer and so destroyed before it: on each way out the context is cancelled
  // first, then the connection closed.
  struct Cancel {
    lib::runtime::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_guard{cancel};
  if (target->https) {
    auto handshake = Handshake(req_ctx, conn, target->host);
    auto t = co_await std::move(handshake);
    if (!t) {
      out.err = t.error();
      co_return out;
    }
    conn = *t;
  }
  auto first_head = Head(req_ctx, conn, *target);
  auto status = co_await std::move(first_head);
  if (!status) {
    out.err = status.error();
    co_return out;
  }
  if (unified) {
    auto second_start = std::chrono::steady_clock::now();
    auto second_head = Head(req_ctx, conn, *target);
    auto second = co_await std::move(second_head);
    // Only a successful second answer replaces the status and moves the start. If it fails, the
    // first status stands and the time still counts from the dial.
    if (second) {
      status = second;
      start = second_start;
    } else if (url.starts_with("http://")) {
      log::Errorln("{} failed to get the second response from {}: {}", adapter->Name(), url,
                   second.error());
      log::Warnln(
          "It is recommended to use HTTPS for provider.health-check.url and group.url to "
          "ensure better reliability. Due to some proxy providers hijacking test addresses and "
          "not being compatible with repeated HEAD requests, using HTTP may result in failed "
          "tests.");
    }
  }
  // An unexpected status is not an error: the delay is still measured and returned, and only this
  // flag tells Record.
  out.status_ok = expected.Empty() || expected.Check(static_cast<uint16_t>(*status));
  out.delay = detail::SaturatedDelay(std::chrono::steady_clock::now() - start);
  co_return out;
}

}  // namespace

boost::asio::awaitable<Result<uint16_t>> Proxy::URLTest(Context ctx, std::string url,
                                                        constant::StatusRanges expected) {
  // Read once, so a change of the setting during the test does not affect it.
  const bool unified = UnifiedDelayEnabled();
  auto testing = RunTest(adapter_, ctx, url, expected, unified);
  auto out = co_await std::move(testing);
  if (out.err) out.delay = 0;
  // Recorded for failures too, and before returning, so the caller finds the state already
  // updated.
  Record(url, out.delay, !out.err, out.status_ok);
  if (out.err) co_return Fail(out.err);
  co_return out.delay;
}

Result<boost::json::object> Proxy::ToJSON() const {
  auto inner = adapter_->ToJSON();
  if (!inner) return inner;
  // Keys set below replace the adapter's keys of the same name; its other keys stay.
  boost::json::object o = std::move(*inner);
  auto history_json = [](const std::vector<constant::DelayHistory>& hs) {
    boost::json::array a;
    for (const auto& h : hs) a.push_back(boost::json::value_from(h));
    return a;
  };
  o["history"] = history_json(DelayHistory());
  boost::json::object extra;
  for (const auto& [url, st] : ExtraDelayHistories()) {
    boost::json::object s;
    s["alive"] = st.Alive;
    s["history"] = history_json(st.History);
    extra[url] = std::move(s);
  }
  o["extra"] = std::move(extra);
  o["alive"] = alive_.load();
  o["name"] = Name();
  o["udp"] = SupportUDP();
  o["uot"] = SupportUOT();
  auto info = ProxyInfo();
  o["xudp"] = info.XUDP;
  o["tfo"] = info.TFO;
  o["mptcp"] = info.MPTCP;
  o["smux"] = info.SMUX;
  o["interface"] = info.Interface;
  o["dialer-proxy"] = info.DialerProxy;
  o["routing-mark"] = info.RoutingMark;
  // A boost::json::object keeps insertion order, so the keys are sorted first and a new object is
  // filled in that order.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  boost::json::object sorted;
  for (const auto& k : keys) sorted[k] = o.at(k);
  return sorted;
}

}  // namespace tarvok::adapter
