// The per-connection loop of the HTTP front end and its forwarding client.
#include <algorithm>
#include <charconv>
#include <map>

#include "adapter/inbound/inbound.h"
#include "common/net/relay.h"
#include "common/net/wrappers.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "lib/runtime/runtime.h"
#include "listener/http/message.h"
#include "listener/http/server.h"
#include "log/log.h"
#include "transport/socks5/addr.h"

namespace tarvok::listener::http {

namespace {

namespace asio = boost::asio;
using adapter::inbound::Additions;
using common::net::Conn;
using lib::runtime::Error;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// Reads message heads and bodies from a stream, keeping what it read past
// the current message.
struct Reader {
  explicit Reader(std::shared_ptr<Conn> c) : conn(std::move(c)) {}
  std::shared_ptr<Conn> conn;
  std::string buf;

  // Bytes beyond the buffer; false at end of stream.
  asio::awaitable<Status> Fill() {
    char tmp[16 * 1024];
    auto n = co_await conn->Read(std::as_writable_bytes(std::span(tmp)));
    if (!n) co_return Fail(n.error());
    buf.append(tmp, *n);
    co_return Status{};
  }
};

asio::awaitable<Result<std::string>> ReadHead(std::shared_ptr<Reader> r) {
  for (;;) {
    // A client may send blank lines between requests.
    while (r->buf.starts_with("\r\n")) r->buf.erase(0, 2);
    if (auto n = HeadLength(r->buf); n > 0) {
      if (n > kMaxHeaderBytes) co_return Fail("header too large");
      std::string head = r->buf.substr(0, n);
      r->buf.erase(0, n);
      co_return head;
    }
    if (r->buf.size() > kMaxHeaderBytes) co_return Fail("header too large");
    auto st = co_await r->Fill();
    if (!st) co_return Fail(st.error());
  }
}

asio::awaitable<Status> WriteAll(std::shared_ptr<Conn> c, std::string data) {
  size_t off = 0;
  while (off < data.size()) {
    auto n = co_await c->Write(std::as_bytes(std::span(data).subspan(off)));
    if (!n) co_return Fail(n.error());
    off += *n;
  }
  co_return Status{};
}

// Copies n bytes of r to dst (dst null: discards them).
asio::awaitable<Status> CopyN(std::shared_ptr<Reader> r, std::shared_ptr<Conn> dst, uint64_t n) {
  while (n > 0) {
    if (r->buf.empty()) {
      auto st = co_await r->Fill();
      if (!st) co_return Fail(Is(st.error(), lib::runtime::ErrEOF()) ? lib::runtime::ErrUnexpectedEOF() : st.error());
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, r->buf.size()));
    if (dst) {
      auto st = co_await WriteAll(dst, r->buf.substr(0, take));
      if (!st) co_return st;
    }
    r->buf.erase(0, take);
    n -= take;
  }
  co_return Status{};
}

asio::awaitable<Result<std::string>> ReadLine(std::shared_ptr<Reader> r) {
  for (;;) {
    auto e = r->buf.find("\r\n");
    if (e != std::string::npos) {
      std::string line = r->buf.substr(0, e + 2);
      r->buf.erase(0, e + 2);
      co_return line;
    }
    if (r->buf.size() > 4096) co_return Fail("chunk line too long");
    auto st = co_await r->Fill();
    if (!st) co_return Fail(st.error());
  }
}

// Copies a chunked body as it is framed, trailers included.
asio::awaitable<Status> CopyChunked(std::shared_ptr<Reader> r, std::shared_ptr<Conn> dst) {
  for (;;) {
    auto line = co_await ReadLine(r);
    if (!line) co_return Fail(line.error());
    uint64_t size = 0;
    auto [p, ec] = std::from_chars(line->data(), line->data() + line->size(), size, 16);
    if (ec != std::errc() || p == line->data()) co_return Fail("malformed chunk size");
    if (dst) {
      auto st = co_await WriteAll(dst, *line);
      if (!st) co_return st;
    }
    if (size == 0) {
      for (;;) {
        auto t = co_await ReadLine(r);
        if (!t) co_return Fail(t.error());
        if (dst) {
          auto st = co_await WriteAll(dst, *t);
          if (!st) co_return st;
        }
        if (*t == "\r\n") co_return Status{};
      }
    }
    auto st = co_await CopyN(r, dst, size + 2);
    if (!st) co_return st;
  }
}

asio::awaitable<Status> CopyBody(std::shared_ptr<Reader> r, std::shared_ptr<Conn> dst,
                                 BodyFraming f) {
  switch (f.kind) {
    case BodyFraming::kNone:
      co_return Status{};
    case BodyFraming::kLength:
      co_return co_await CopyN(r, dst, f.length);
    case BodyFraming::kChunked:
      co_return co_await CopyChunked(r, dst);
    case BodyFraming::kUntilClose:
      for (;;) {
        if (!r->buf.empty()) {
          auto st = co_await WriteAll(dst, std::move(r->buf));
          r->buf.clear();
          if (!st) co_return st;
        }
        auto st = co_await r->Fill();
        if (!st) {
          if (Is(st.error(), lib::runtime::ErrEOF())) co_return Status{};
          co_return st;
        }
      }
  }
  co_return Status{};
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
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

// Per client connection: idle upstream streams by host:port. Emptied when
// the user changes, so two users never share an upstream.
struct Pool {
  std::multimap<std::string, std::shared_ptr<Reader>> idle;
  void CloseAll() {
    for (auto& [k, r] : idle) (void)r->conn->Close();
    idle.clear();
  }
  std::shared_ptr<Reader> Take(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto r = it->second;
    idle.erase(it);
    return r;
  }
};

constexpr size_t kMaxIdle = 100;

// Forwards one request; the response (or its 502) has been written to the
// client when this returns ok. close_client tells whether the client stream
// can carry another request.
asio::awaitable<Status> Forward(std::shared_ptr<Reader> client, Request req, bool keep_alive,
                                std::shared_ptr<constant::Tunnel> tunnel, Additions additions,
                                std::shared_ptr<Pool> pool, std::shared_ptr<bool> close_client) {
  auto framing = RequestFraming(req);
  if (!framing) co_return Fail(framing.error());
  if (framing->kind == BodyFraming::kChunked) req.header.Set("Transfer-Encoding", "chunked");
  const bool tls = req.scheme == "https";
  auto hostport = WithDefaultPort(req.host, tls ? "443" : "80");
  // Plain and TLS streams to one host:port are different upstreams.
  auto pool_key = req.scheme + "://" + hostport;

  auto send_error = [client, req, keep_alive](int code) -> asio::awaitable<Status> {
    auto resp = responseWith(req, code);
    resp.header.Set("Content-Length", "0");
    if (keep_alive) {
      resp.header.Set("Proxy-Connection", "keep-alive");
      resp.header.Set("Connection", "keep-alive");
      resp.header.Set("Keep-Alive", "timeout=4");
    } else {
      resp.header.Set("Connection", "close");
    }
    co_return co_await WriteAll(client->conn, SerializeResponse(resp));
  };

  if (req.scheme != "http" && !tls) {
    co_await CopyBody(client, nullptr, *framing);
    co_return co_await send_error(502);
  }
  std::shared_ptr<Reader> up;
  Result<Response> resp = Fail("no response");
  // An idle upstream may have been closed by the far side meanwhile: a
  // request without body that fails on a reused stream before any answer
  // is sent once more on a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    up = pool->Take(pool_key);
    bool reused = up != nullptr;
    if (!up) {
      auto c = Dial(hostport, client->conn, tunnel, additions);
      if (c && tls) {
        auto started = co_await StartTLS(*c, hostport);
        if (!started) {
          log::Debugln("[HTTP] TLS to {} failed: {}", hostport, started.error());
          (void)(*c)->Close();
        }
        c = std::move(started);
      }
      if (!c) {
        co_await CopyBody(client, nullptr, *framing);
        co_return co_await send_error(502);
      }
      up = std::make_shared<Reader>(*c);
    }
    bool retry = reused && framing->kind == BodyFraming::kNone;
    if (auto st = co_await WriteAll(up->conn, SerializeRequest(req)); !st) {
      (void)up->conn->Close();
      if (retry) continue;
      co_await CopyBody(client, nullptr, *framing);
      co_return co_await send_error(502);
    }
    if (auto st = co_await CopyBody(client, up->conn, *framing); !st) {
      (void)up->conn->Close();
      co_return st;
    }
    bool answered = false;
    for (;;) {
      auto head = co_await ReadHead(up);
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
    if (!(retry && !answered)) break;
  }
  if (!resp) co_return co_await send_error(502);
  bool upstream_close = Lower(resp->header.Get("Connection")).find("close") != std::string::npos;
  auto body = ResponseFraming(*resp, req.method);
  removeHopByHopHeaders(resp->header);
  if (body.kind == BodyFraming::kChunked) resp->header.Set("Transfer-Encoding", "chunked");
  bool keep = keep_alive && body.kind != BodyFraming::kUntilClose;
  if (keep) {
    resp->header.Set("Proxy-Connection", "keep-alive");
    resp->header.Set("Connection", "keep-alive");
    resp->header.Set("Keep-Alive", "timeout=4");
  } else {
    resp->header.Set("Connection", "close");
    *close_client = true;
  }
  auto st = co_await WriteAll(client->conn, SerializeResponse(*resp));
  if (st) st = co_await CopyBody(up, client->conn, body);
  if (!st || upstream_close || body.kind == BodyFraming::kUntilClose || pool->idle.size() >= kMaxIdle) {
    (void)up->conn->Close();
  } else {
    pool->idle.emplace(pool_key, up);
  }
  if (!st) *close_client = true;
  co_return Status{};
}

asio::awaitable<void> handleUpgrade(std::shared_ptr<Reader> client, Request req,
                                    std::shared_ptr<constant::Tunnel> tunnel, Additions additions) {
  removeProxyHeaders(req.header);
  removeExtraHTTPHostPort(req);
  auto c = Dial(WithDefaultPort(req.host), client->conn, tunnel, additions);
  if (!c) {
    (void)client->conn->Close();
    co_return;
  }
  auto up = std::make_shared<Reader>(*c);
  auto fail = [&] {
    (void)up->conn->Close();
    (void)client->conn->Close();
  };
  if (auto st = co_await WriteAll(up->conn, SerializeRequest(req)); !st) co_return fail();
  auto head = co_await ReadHead(up);
  if (!head) co_return fail();
  auto resp = ParseResponse(*head);
  if (!resp) co_return fail();
  removeProxyHeaders(resp->header);
  if (auto st = co_await WriteAll(client->conn, SerializeResponse(*resp)); !st) co_return fail();
  if (resp->status == 101) {
    std::vector<std::byte> cl(reinterpret_cast<const std::byte*>(client->buf.data()),
                              reinterpret_cast<const std::byte*>(client->buf.data()) + client->buf.size());
    std::vector<std::byte> ul(reinterpret_cast<const std::byte*>(up->buf.data()),
                              reinterpret_cast<const std::byte*>(up->buf.data()) + up->buf.size());
    std::shared_ptr<Conn> left = common::net::NewCachedConn(client->conn, std::move(cl));
    std::shared_ptr<Conn> right = common::net::NewCachedConn(up->conn, std::move(ul));
    co_await common::net::Relay(left, right);
  }
  fail();
}

Response WithKeepAlive(Response resp, bool keep_alive) {
  resp.header.Set("Content-Length", "0");
  if (keep_alive) {
    resp.header.Set("Proxy-Connection", "keep-alive");
    resp.header.Set("Connection", "keep-alive");
    resp.header.Set("Keep-Alive", "timeout=4");
  } else {
    resp.header.Set("Connection", "close");
  }
  return resp;
}

}  // namespace

asio::awaitable<void> HandleConn(std::shared_ptr<Conn> conn,
                                 std::shared_ptr<constant::Tunnel> tunnel,
                                 std::shared_ptr<component::auth::AuthStore> store,
                                 Additions additions) {
  additions.push_back(adapter::inbound::Placeholder());
  auto auth = store ? store->Authenticator() : nullptr;
  auto client = std::make_shared<Reader>(conn);
  auto pool = std::make_shared<Pool>();
  std::string remote = conn->RemoteAddr().String();
  std::string prev_user;
  for (;;) {
    auto head = co_await ReadHead(client);
    if (!head) break;
    auto parsed = ParseRequest(*head);
    if (!parsed) {
      Request dummy;
      (void)co_await WriteAll(conn, SerializeResponse(WithKeepAlive(responseWith(dummy, 400), false)));
      break;
    }
    Request req = std::move(*parsed);
    bool keep_alive = Lower(req.header.Get("Proxy-Connection")) == "keep-alive";
    // Every request carries its own credentials: one that passed earlier on
    // the connection does not let later ones through.
    auto [auth_resp, user] = authenticate(req, auth, remote);
    additions.back() = adapter::inbound::WithInUser(user);
    if (auth_resp) {
      auto framing = RequestFraming(req);
      if (!framing || !co_await CopyBody(client, nullptr, *framing)) break;
      auto st = co_await WriteAll(conn, SerializeResponse(WithKeepAlive(*auth_resp, keep_alive)));
      if (!st || !keep_alive) break;
      continue;
    }
    if (req.method == "CONNECT") {
      std::string h, p;
      if (!adapter::inbound::SplitHostPort(req.target, &h, &p) || p.empty()) {
        // Guessing port 80 would send the tunnel somewhere the client never
        // named.
        (void)co_await WriteAll(conn, SerializeResponse(WithKeepAlive(responseWith(req, 400), false)));
        break;
      }
      auto line = fmt::format("HTTP/{}.{} {:03d} {}\r\n\r\n", req.major, req.minor, 200,
                              "Connection established");
      if (!co_await WriteAll(conn, line)) break;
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
    if (auto host = req.header.Get("Host"); !host.empty()) req.host = host;
    if (isUpgradeRequest(req)) {
      pool->CloseAll();
      co_await handleUpgrade(client, std::move(req), tunnel, additions);
      co_return;
    }
    if (user != prev_user) pool->CloseAll();
    prev_user = user;
    removeHopByHopHeaders(req.header);
    removeExtraHTTPHostPort(req);
    if (req.scheme.empty() || req.host.empty()) {
      auto framing = RequestFraming(req);
      if (!framing || !co_await CopyBody(client, nullptr, *framing)) break;
      auto st = co_await WriteAll(conn, SerializeResponse(WithKeepAlive(responseWith(req, 400), keep_alive)));
      if (!st || !keep_alive) break;
      continue;
    }
    auto close_client = std::make_shared<bool>(!keep_alive);
    auto st = co_await Forward(client, std::move(req), keep_alive, tunnel, additions, pool, close_client);
    if (!st || *close_client) break;
  }
  pool->CloseAll();
  (void)conn->Close();
}

}  // namespace tarvok::listener::http
