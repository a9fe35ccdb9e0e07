// The per-connection loop of the HTTP front end and its forwarding client.
#include <algorithm>
#include <atomic>

#include "adapter/inbound/inbound.h"
#include "common/net/relay.h"
#include "common/net/wrappers.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "lib/runtime/context.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "listener/http/body.h"
#include "listener/http/message.h"
#include "listener/http/options.h"
#include "listener/http/server.h"
#include "log/log.h"
#include "transport/socks5/addr.h"

namespace tarvok::listener::http {

namespace {

namespace asio = boost::asio;
using adapter::inbound::Additions;
using common::net::Conn;
using detail::CopyBody;
using detail::ReadHead;
using detail::Reader;
using detail::WriteAll;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

std::atomic<int64_t> idle_timeout_ms{ForwardOptions{}.idle_timeout.count()};
std::atomic<int64_t> continue_timeout_ms{ForwardOptions{}.continue_timeout.count()};
std::atomic<size_t> max_idle{ForwardOptions{}.max_idle};
std::atomic<uint64_t> discard_limit{ForwardOptions{}.discard_limit};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool HasBody(const BodyFraming& f) {
  return f.kind == BodyFraming::kChunked || (f.kind == BodyFraming::kLength && f.length > 0);
}

// A decimal port from 1 to 65535: a tunnel to port 0 or to a port that
// wrapped around would reach somewhere the client never named.
bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

struct AuthResult {
  std::optional<Response> response;
  std::string user;
};

AuthResult authenticate(const Request& req,
                        const std::shared_ptr<const component::auth::Authenticator>& auth,
                        const std::string& remote) {
  auto credential = parseBasicProxyAuthorization(req);
  if (credential.empty() && auth) {
    auto resp = responseWith(req, 407);
    resp.header.Set("Proxy-Authenticate", "Basic");
    return {resp, ""};
  }
  auto login = decodeBasicProxyAuthorization(credential);
  if (!auth || (login && auth->Verify(login->user, login->pass))) {
    std::string user = login ? login->user : std::string();
    log::Debugln("Auth success from {} -> {}", remote, user);
    return {std::nullopt, user};
  }
  log::Infoln("Auth failed from {}", remote);
  return {responseWith(req, 403), ""};
}

// The host without brackets around an IPv6 literal.
std::string Bare(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// The host with the scheme's port added when it names none.
std::string WithDefaultPort(const std::string& host, std::string_view port = "80") {
  std::string h, p;
  if (adapter::inbound::SplitHostPort(host, &h, &p)) return host;
  return adapter::inbound::JoinHostPort(Bare(host), port);
}

Response WithConnectionHeaders(Response resp, bool keep_alive) {
  if (keep_alive) {
    resp.header.Set("Proxy-Connection", "keep-alive");
    resp.header.Set("Connection", "keep-alive");
    resp.header.Set("Keep-Alive", "timeout=4");
  } else {
    resp.header.Set("Connection", "close");
  }
  return resp;
}

// Answers a request with a response of the front end's own, without body.
// The request's body is read and thrown away first when that is cheap, so
// the connection can carry the next request; true when it can.
asio::awaitable<bool> Refuse(std::shared_ptr<Reader> client, Request req, BodyFraming framing,
                             Response resp, bool keep_alive) {
  bool keep = keep_alive;
  if (HasBody(framing)) {
    if (ExpectsContinue(req)) {
      // The client waits for a go-ahead that will not come before it sends
      // the body: what it sends next is no request.
      keep = false;
    } else {
      auto discard = CopyBody(client, nullptr, framing, discard_limit.load());
      auto st = co_await std::move(discard);
      if (!st) keep = false;
    }
  }
  resp.header.Set("Content-Length", "0");
  auto write = WriteAll(client->conn, SerializeResponse(WithConnectionHeaders(std::move(resp), keep)));
  auto st = co_await std::move(write);
  co_return st && keep;
}

constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

// TLS towards an https origin over an upstream stream, with the platform's
// certificate checks against the host name.
asio::awaitable<Result<std::shared_ptr<Conn>>> StartTLS(std::shared_ptr<Conn> up,
                                                         std::string hostport) {
  std::string host, port;
  if (!adapter::inbound::SplitHostPort(hostport, &host, &port)) host = hostport;
  auto cfg = component::ca::GetTLSConfig({});
  if (!cfg) co_return Fail(cfg.error());
  (*cfg)->server_name = Bare(host);
  auto tc = component::tls::Client(up, std::shared_ptr<const component::ca::Config>(*cfg));
  if (!tc) co_return Fail(tc.error());
  auto [ctx, cancel] = lib::runtime::WithTimeout(lib::runtime::Context::Background(),
                                                 kTLSHandshakeTimeout);
  auto handshake = (*tc)->Handshake(ctx);
  auto st = co_await std::move(handshake);
  cancel();
  if (!st) co_return Fail(st.error());
  co_return std::shared_ptr<Conn>(*tc);
}

// Opens an upstream stream into the dispatcher: one end of a pipe whose
// other end the dispatcher takes.
Result<std::shared_ptr<Conn>> Dial(const std::string& hostport, std::shared_ptr<Conn> client,
                                   std::shared_ptr<constant::Tunnel> tunnel,
                                   const Additions& additions) {
  auto addr = transport::socks5::ParseAddr(hostport);
  if (addr.Empty()) return Fail(transport::socks5::ErrAddressNotSupported());
  auto [a, b] = common::net::Pipe(client->Executor());
  auto [conn, m] = adapter::inbound::NewHTTP(addr.Bytes(), *client, b, additions);
  lib::runtime::Spawn(client->Executor(), tunnel->HandleTCPConn(conn, m));
  return a;
}

// Per client connection: idle upstream streams by scheme and host:port.
// Emptied when the user changes, so two users never share an upstream.
// Touched only on the client connection's executor.
struct Pool : std::enable_shared_from_this<Pool> {
  struct Idle {
    std::string key;
    std::shared_ptr<Reader> up;
    lib::runtime::CancelFunc stop_timer;
  };
  std::vector<Idle> idle;

  void CloseAll() {
    for (auto& i : idle) {
      i.stop_timer();
      (void)i.up->conn->Close();
    }
    idle.clear();
  }
  std::shared_ptr<Reader> Take(const std::string& key) {
    auto it = std::find_if(idle.begin(), idle.end(), [&](const Idle& i) { return i.key == key; });
    if (it == idle.end()) return nullptr;
    it->stop_timer();
    auto up = it->up;
    idle.erase(it);
    return up;
  }
  void Put(std::string key, std::shared_ptr<Reader> up, asio::any_io_executor ex);
  void Expire(const std::shared_ptr<Reader>& up) {
    auto it = std::find_if(idle.begin(), idle.end(), [&](const Idle& i) { return i.up == up; });
    if (it == idle.end()) return;
    (void)it->up->conn->Close();
    idle.erase(it);
  }
};

asio::awaitable<void> ExpireIdle(std::shared_ptr<Pool> pool, std::shared_ptr<Reader> up,
                                 lib::runtime::Context ctx, std::chrono::milliseconds after) {
  auto idle_for = lib::runtime::Sleep(ctx, after);
  auto st = co_await std::move(idle_for);
  if (st) pool->Expire(up);  // else taken again, or the pool was emptied
}

void Pool::Put(std::string key, std::shared_ptr<Reader> up, asio::any_io_executor ex) {
  if (idle.size() >= max_idle.load()) {
    (void)up->conn->Close();
    return;
  }
  auto [ctx, cancel] = lib::runtime::WithCancel(lib::runtime::Context::Background());
  idle.push_back({std::move(key), up, cancel});
  lib::runtime::Spawn(ex, ExpireIdle(shared_from_this(), std::move(up), std::move(ctx),
                                     std::chrono::milliseconds(idle_timeout_ms.load())));
}

// Watches the client while the origin answers: a read of the client stream
// that, when the client hangs up, closes the upstream stream and so stops
// the exchange. Bytes it reads (the next pipelined request) stay in the
// client's reader; the connection loop waits for the watch to end before
// it reads again, so only one read of the client is ever pending.
struct HangUpWatch {
  lib::runtime::Event done;
  bool started = false;
  bool hung_up = false;
  std::shared_ptr<Conn> upstream;
};

asio::awaitable<void> WatchHangUp(std::shared_ptr<Reader> client, std::shared_ptr<HangUpWatch> w) {
  auto next_bytes = client->Fill();
  auto st = co_await std::move(next_bytes);
  if (!st) {
    w->hung_up = true;
    if (w->upstream) (void)w->upstream->Close();
  }
  w->done.Set();
}

// Forwards one request whose body (framed by framing) has not been read;
// the response (or its 502) has been written to the client when this
// returns ok, with whether the client stream can carry another request.
asio::awaitable<Result<bool>> Forward(std::shared_ptr<Reader> client, Request req,
                                      BodyFraming framing, bool keep_alive,
                                      std::shared_ptr<constant::Tunnel> tunnel, Additions additions,
                                      std::shared_ptr<Pool> pool,
                                      std::shared_ptr<HangUpWatch> watch) {
  const bool tls = req.scheme == "https";
  const bool has_body = HasBody(framing);
  const bool expect_continue = has_body && ExpectsContinue(req);
  auto hostport = WithDefaultPort(req.host, tls ? "443" : "80");
  // Plain and TLS streams to one host:port are different upstreams.
  auto pool_key = req.scheme + "://" + hostport;

  if (req.scheme != "http" && !tls) {
    auto refuse = Refuse(client, req, framing, responseWith(req, 502), keep_alive);
    auto usable = co_await std::move(refuse);
    co_return usable;
  }
  std::shared_ptr<Reader> up;
  Result<Response> resp = Fail("no response");
  // A final answer the origin gave before the body was sent.
  bool body_unsent = false;
  // An idle upstream may have been closed by the far side meanwhile: a
  // request without body that fails on a reused stream before any answer
  // is sent once more on a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    up = pool->Take(pool_key);
    bool reused = up != nullptr;
    if (!up) {
      auto c = Dial(hostport, client->conn, tunnel, additions);
      if (c && tls) {
        auto start_tls = StartTLS(*c, hostport);
        auto started = co_await std::move(start_tls);
        if (!started) {
          log::Debugln("[HTTP] TLS to {} failed: {}", hostport, started.error());
          (void)(*c)->Close();
        }
        c = std::move(started);
      }
      if (!c) {
        auto refuse = Refuse(client, req, framing, responseWith(req, 502), keep_alive);
        auto usable = co_await std::move(refuse);
        co_return usable;
      }
      up = std::make_shared<Reader>(*c);
    }
    watch->upstream = up->conn;
    bool retry = reused && !has_body;
    auto send_head = WriteAll(up->conn, SerializeRequest(req));
    if (auto st = co_await std::move(send_head); !st) {
      (void)up->conn->Close();
      if (retry) continue;
      auto refuse = Refuse(client, req, framing, responseWith(req, 502), keep_alive);
      auto usable = co_await std::move(refuse);
      co_return usable;
    }
    if (expect_continue) {
      // The origin may refuse the request on its head alone; it has a
      // second to say so before the body goes anyway.
      (void)up->conn->SetReadDeadline(common::net::DeadlineClock::now() +
                                      std::chrono::milliseconds(continue_timeout_ms.load()));
      auto read_interim = ReadHead(up);
      auto interim = co_await std::move(read_interim);
      (void)up->conn->SetReadDeadline(common::net::kNoDeadline);
      if (interim) {
        auto parsed = ParseResponse(*interim);
        if (!parsed) {
          resp = Fail(parsed.error());
          break;
        }
        if (parsed->status / 100 != 1 || parsed->status == 101) {
          resp = std::move(parsed);
          body_unsent = true;
          break;
        }
      } else if (!interim.error().Timeout()) {
        resp = Fail(interim.error());
        break;
      }
      auto go_ahead = WriteAll(client->conn, fmt::format("HTTP/{}.{} 100 Continue\r\n\r\n", req.major, req.minor));
      if (auto st = co_await std::move(go_ahead); !st) {
        (void)up->conn->Close();
        co_return Fail(st.error());
      }
    }
    auto send_body = CopyBody(client, up->conn, framing);
    if (auto st = co_await std::move(send_body); !st) {
      (void)up->conn->Close();
      co_return Fail(st.error());
    }
    if (!watch->started && client->buf.empty()) {
      watch->started = true;
      lib::runtime::Spawn(client->conn->Executor(), WatchHangUp(client, watch));
    }
    bool answered = false;
    for (;;) {
      auto read_head = ReadHead(up);
      auto head = co_await std::move(read_head);
      if (!head) {
        resp = Fail(head.error());
        break;
      }
      answered = true;
      resp = ParseResponse(*head);
      if (!resp || resp->status / 100 != 1 || resp->status == 101) break;
    }
    if (resp) break;
    (void)up->conn->Close();
    if (watch->hung_up) co_return Fail("client closed the connection");
    if (!(retry && !answered)) break;
  }
  if (!resp) {
    (void)up->conn->Close();
    if (watch->hung_up) co_return Fail("client closed the connection");
    if (expect_continue || watch->started) {
      // The body is unread or the watch owns the client's read side: no
      // second request can follow on this connection.
      Response bad = responseWith(req, 502);
      bad.header.Set("Content-Length", "0");
      auto write = WriteAll(client->conn, SerializeResponse(WithConnectionHeaders(std::move(bad), false)));
      (void)co_await std::move(write);
      co_return false;
    }
    auto refuse = Refuse(client, req, BodyFraming{}, responseWith(req, 502), keep_alive);
    auto usable = co_await std::move(refuse);
    co_return usable;
  }
  bool upstream_close = Lower(resp->header.Get("Connection")).find("close") != std::string::npos;
  auto body = ResponseFraming(*resp, req.method);
  removeHopByHopHeaders(resp->header);
  SetFraming(resp->header, body);
  // A client whose body was never asked for would send it as its next
  // request: the connection ends with this answer.
  bool keep = keep_alive && body.kind != BodyFraming::kUntilClose && !body_unsent;
  resp = WithConnectionHeaders(std::move(*resp), keep);
  auto send_resp = WriteAll(client->conn, SerializeResponse(*resp));
  auto st = co_await std::move(send_resp);
  if (st) {
    auto relay_body = CopyBody(up, client->conn, body);
    st = co_await std::move(relay_body);
  }
  if (!st || upstream_close || body_unsent || body.kind == BodyFraming::kUntilClose) {
    (void)up->conn->Close();
  } else {
    pool->Put(pool_key, up, client->conn->Executor());
  }
  co_return st && keep;
}

asio::awaitable<void> handleUpgrade(std::shared_ptr<Reader> client, Request req,
                                    BodyFraming framing, std::shared_ptr<constant::Tunnel> tunnel,
                                    Additions additions) {
  removeProxyHeaders(req.header);
  removeExtraHTTPHostPort(req);
  auto c = Dial(WithDefaultPort(req.host), client->conn, tunnel, additions);
  if (!c) {
    (void)client->conn->Close();
    co_return;
  }
  auto up = std::make_shared<Reader>(*c);
  auto send_head = WriteAll(up->conn, SerializeRequest(req));
  auto head_sent = co_await std::move(send_head);
  bool ok = static_cast<bool>(head_sent);
  if (ok) {
    auto send_body = CopyBody(client, up->conn, framing);
    auto body_sent = co_await std::move(send_body);
    ok = static_cast<bool>(body_sent);
  }
  while (ok) {
    auto read_head = ReadHead(up);
    auto head = co_await std::move(read_head);
    if (!head) break;
    auto resp = ParseResponse(*head);
    if (!resp) break;
    removeProxyHeaders(resp->header);
    auto send_resp = WriteAll(client->conn, SerializeResponse(*resp));
    if (!co_await std::move(send_resp)) break;
    if (resp->status == 101) {
      std::vector<std::byte> cl(reinterpret_cast<const std::byte*>(client->buf.data()),
                                reinterpret_cast<const std::byte*>(client->buf.data()) + client->buf.size());
      std::vector<std::byte> ul(reinterpret_cast<const std::byte*>(up->buf.data()),
                                reinterpret_cast<const std::byte*>(up->buf.data()) + up->buf.size());
      std::shared_ptr<Conn> left = common::net::NewCachedConn(client->conn, std::move(cl));
      std::shared_ptr<Conn> right = common::net::NewCachedConn(up->conn, std::move(ul));
      auto relay = common::net::Relay(left, right);
      co_await std::move(relay);
      break;
    }
    // Interim answers pass on; the target's refusal reaches the client
    // whole, body included, before the connection ends.
    if (resp->status / 100 == 1) continue;
    auto relay_body = CopyBody(up, client->conn, ResponseFraming(*resp, req.method));
    (void)co_await std::move(relay_body);
    break;
  }
  (void)up->conn->Close();
  (void)client->conn->Close();
}

}  // namespace

ForwardOptions CurrentForwardOptions() {
  ForwardOptions o;
  o.idle_timeout = std::chrono::milliseconds(idle_timeout_ms.load());
  o.continue_timeout = std::chrono::milliseconds(continue_timeout_ms.load());
  o.max_idle = max_idle.load();
  o.discard_limit = discard_limit.load();
  return o;
}

void SetForwardOptionsForTesting(const ForwardOptions& options) {
  idle_timeout_ms.store(options.idle_timeout.count());
  continue_timeout_ms.store(options.continue_timeout.count());
  max_idle.store(options.max_idle);
  discard_limit.store(options.discard_limit);
}

asio::awaitable<void> HandleConn(std::shared_ptr<Conn> conn,
                                 std::shared_ptr<constant::Tunnel> tunnel,
                                 std::shared_ptr<component::auth::AuthStore> store,
                                 Additions additions) {
  additions.push_back(adapter::inbound::Placeholder());
  auto auth = store ? store->Authenticator() : nullptr;
  auto client = std::make_shared<Reader>(conn);
  auto pool = std::make_shared<Pool>();
  std::shared_ptr<HangUpWatch> watch;
  std::string remote = conn->RemoteAddr().String();
  std::string prev_user;
  bool first_head = true;
  for (;;) {
    if (watch) {
      auto watch_ended = watch->done.Wait();
      (void)co_await std::move(watch_ended);
      bool hung_up = watch->hung_up;
      watch.reset();
      if (hung_up) break;
    }
    auto read_head = ReadHead(client);
    auto head = co_await std::move(read_head);
    if (!head) break;
    if (first_head) (void)conn->SetReadDeadline(common::net::kNoDeadline);
    first_head = false;
    auto parsed = ParseRequest(*head);
    if (!parsed) {
      Request dummy;
      auto refuse = Refuse(client, dummy, BodyFraming{}, responseWith(dummy, 400), false);
      (void)co_await std::move(refuse);
      break;
    }
    Request req = std::move(*parsed);
    bool keep_alive = Lower(req.header.Get("Proxy-Connection")) == "keep-alive";
    // Every request carries its own credentials: one that passed earlier on
    // the connection does not let later ones through.
    auto [auth_resp, user] = authenticate(req, auth, remote);
    additions.back() = adapter::inbound::WithInUser(user);
    if (req.method == "CONNECT") {
      std::string h, p;
      if (auth_resp) {
        auto refuse = Refuse(client, req, BodyFraming{}, std::move(*auth_resp), keep_alive);
        if (!co_await std::move(refuse)) break;
        continue;
      }
      if (!adapter::inbound::SplitHostPort(req.target, &h, &p) || !ValidPort(p)) {
        // Guessing port 80, or dialling port 0, would send the tunnel
        // somewhere the client never named.
        auto refuse = Refuse(client, req, BodyFraming{}, responseWith(req, 400), false);
        (void)co_await std::move(refuse);
        break;
      }
      auto line = fmt::format("HTTP/{}.{} {:03d} {}\r\n\r\n", req.major, req.minor, 200,
                              "Connection established");
      auto established = WriteAll(conn, line);
      if (!co_await std::move(established)) break;
      std::shared_ptr<Conn> handed = conn;
      if (!client->buf.empty()) {
        std::vector<std::byte> rest(reinterpret_cast<const std::byte*>(client->buf.data()),
                                    reinterpret_cast<const std::byte*>(client->buf.data()) +
                                        client->buf.size());
        handed = common::net::NewCachedConn(conn, std::move(rest));
      }
      pool->CloseAll();
      auto [c, m] = adapter::inbound::NewHTTPS(req.target, handed, additions);
      // A task of its own: this loop's frame and buffers are released
      // instead of being held for the life of the tunnel.
      lib::runtime::Spawn(c->Executor(), tunnel->HandleTCPConn(c, m));
      co_return;
    }
    // Where the body ends is decided on the headers as the client sent
    // them, before any hop-by-hop header goes: a request whose framing is
    // ambiguous could smuggle a second request past us.
    auto framing = RequestFraming(req);
    if (!framing) {
      log::Debugln("[HTTP] {} refused: {}", remote, framing.error());
      auto refuse = Refuse(client, req, BodyFraming{}, responseWith(req, 400), false);
      (void)co_await std::move(refuse);
      break;
    }
    if (auth_resp) {
      auto refuse = Refuse(client, req, *framing, std::move(*auth_resp), keep_alive);
      if (!co_await std::move(refuse)) break;
      continue;
    }
    // An absolute-form target names the host; Host only stands in for a
    // target without one (RFC 9112 3.2.2), so the rules see the host the
    // request goes to.
    if (req.scheme.empty() && req.host.empty()) req.host = req.header.Get("Host");
    if (isUpgradeRequest(req)) {
      pool->CloseAll();
      auto upgrade = handleUpgrade(client, std::move(req), *framing, tunnel, additions);
      co_await std::move(upgrade);
      co_return;
    }
    if (user != prev_user) pool->CloseAll();
    prev_user = user;
    removeHopByHopHeaders(req.header);
    SetFraming(req.header, *framing);
    removeExtraHTTPHostPort(req);
    if (req.scheme.empty() || req.host.empty()) {
      auto refuse = Refuse(client, req, *framing, responseWith(req, 400), keep_alive);
      if (!co_await std::move(refuse)) break;
      continue;
    }
    auto this_watch = std::make_shared<HangUpWatch>();
    auto forward = Forward(client, std::move(req), *framing, keep_alive, tunnel, additions, pool,
                           this_watch);
    auto reusable = co_await std::move(forward);
    if (this_watch->started) watch = this_watch;
    if (!reusable || !*reusable) break;
  }
  pool->CloseAll();
  (void)conn->Close();
}

}  // namespace tarvok::listener::http
