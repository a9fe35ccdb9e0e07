#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "adapter/inbound/inbound.h"
#include "component/auth/auth.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/conn.h"
#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "common/testutil/peer.h"
#include "lib/runtime/test_util.h"
#include "listener/auth/auth.h"
#include "listener/http/message.h"
#include "listener/http/server.h"

namespace tarvok::listener::http {
namespace {

namespace asio = boost::asio;
using common::net::Conn;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

// Serves every upstream stream the front end opens: records the record and
// each request head, answers "ok" with keep-alive.
class ScriptedTunnel : public constant::Tunnel {
 public:
  asio::awaitable<void> HandleTCPConn(std::shared_ptr<Conn> conn,
                                      std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lock(mu);
      records.push_back(m->Clone());
    }
    if (tls_server) {
      // A TLS 1.3 server writes its session tickets right after the
      // handshake; on the synchronous pipe that write would wait for a
      // client still busy sending its request, so the origin sits behind a
      // kernel socket pair as a real one does.
      auto ex = conn->Executor();
      auto l = common::net::ListenTCP(ex, common::net::Address::IP("tcp", "127.0.0.1", 0));
      if (!l) co_return;
      auto dial = common::net::DialTCP(ex, (*l)->Addr());
      auto near = co_await std::move(dial);
      auto accept = (*l)->Accept();
      auto far = co_await std::move(accept);
      (void)(*l)->Close();
      if (!near || !far) co_return;
      lib::runtime::Spawn(ex, common::net::Relay(conn, *near));
      conn = *far;
      auto tc = component::tls::Server(conn, tls_server);
      if (!tc) co_return;
      auto hs = (*tc)->Handshake(lib::runtime::Context::Background());
      if (!co_await std::move(hs)) {
        (void)conn->Close();
        co_return;
      }
      conn = *tc;
    }
    std::string buf;
    char tmp[4096];
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto reading = conn->Read(std::as_writable_bytes(std::span(tmp)));
        auto n = co_await std::move(reading);
        if (!n) break;
        buf.append(tmp, *n);
        continue;
      }
      {
        std::lock_guard lock(mu);
        heads.push_back(buf.substr(0, end + 4));
      }
      buf.erase(0, end + 4);
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      auto writing = conn->Write(std::as_bytes(std::span(resp)));
      auto w = co_await std::move(writing);
      if (!w) break;
    }
    (void)conn->Close();
  }
  void HandleUDPPacket(std::shared_ptr<constant::UDPPacket>,
                       std::shared_ptr<constant::Metadata>) override {}
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }

  // Set: every upstream is an https origin with this configuration.
  std::shared_ptr<const component::ca::Config> tls_server;
  std::mutex mu;
  std::vector<std::shared_ptr<constant::Metadata>> records;
  std::vector<std::string> heads;

  // A copy of the records once at least n have come (a CONNECT is answered
  // before its stream reaches the tunnel), or of what came within 2 s.
  std::vector<std::shared_ptr<constant::Metadata>> Records(size_t n = 0) {
    common::testutil::WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          return records.size() >= n;
        },
        std::chrono::seconds(2));
    std::lock_guard lock(mu);
    return records;
  }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu);
    return heads;
  }
};

// Sends each request and collects the responses (head and Content-Length
// body); a closed connection ends the exchange.
struct Exchange {
  std::vector<std::string> responses;
  bool closed = false;
};

asio::awaitable<Exchange> Talk(std::string addr, std::vector<std::string> requests,
                               bool wait_close) {
  Exchange ex;
  auto ap = lib::netip::MustParseAddrPort(addr);
  auto executor = co_await asio::this_coro::executor;
  auto dialing = common::net::DialTCP(executor, common::net::Address::IP("tcp", ap));
  auto c = co_await std::move(dialing);

  if (!c) co_return ex;
  auto conn = *c;
  std::string buf;
  char tmp[4096];
  for (const auto& r : requests) {
    auto writing = conn->Write(std::as_bytes(std::span(r)));
    if (!co_await std::move(writing)) break;
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto head = buf.substr(0, end + 4);
        size_t len = 0;
        if (auto p = head.find("Content-Length: "); p != std::string::npos) {
          len = std::stoul(head.substr(p + 16));
        }
        if (head.find("Connection established") != std::string::npos) len = 0;
        if (buf.size() >= end + 4 + len) {
          ex.responses.push_back(buf.substr(0, end + 4 + len));
          buf.erase(0, end + 4 + len);
          break;
        }
      }
      auto reading = conn->Read(std::as_writable_bytes(std::span(tmp)));
      auto n = co_await std::move(reading);
      if (!n) {
        ex.closed = true;
        co_return ex;
      }
      buf.append(tmp, *n);
    }
  }
  // Whether the front end closes after the last response: a close is
  // awaited generously, staying open is checked briefly.
  auto wait = wait_close ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(200);
  (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + wait);
  auto conn_reading = conn->Read(std::as_writable_bytes(std::span(tmp)));
  auto n = co_await std::move(conn_reading);
  ex.closed = !n && !n.error().Timeout();
  (void)conn->Close();
  co_return ex;
}

class HttpFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
    tunnel_ = std::make_shared<ScriptedTunnel>();
  }
  void Start(std::shared_ptr<component::auth::AuthStore> store) {
    AuthServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.AuthStore = std::move(store);
    auto l = NewWithConfig(s, tunnel_, {adapter::inbound::WithInName("test-http")});
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = *l;
  }
  // Waits for the accept loop to end, so that it never runs on into the
  // process's exit.
  void TearDown() override {
    if (!listener_) return;
    (void)listener_->Close();
    for (int i = 0; i < 500 && listener_->Serving(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(listener_->Serving());
  }
  Exchange Run(std::vector<std::string> requests, bool wait_close = false) {
    return RunOn(SharedRuntime().Next(),
                 Talk(listener_->Address(), std::move(requests), wait_close));
  }

  std::shared_ptr<ScriptedTunnel> tunnel_;
  std::shared_ptr<Listener> listener_;
};

TEST_F(HttpFrontEnd, RequestTable) {
  Start(auth::NilAuthStore());
  // CONNECT answers with the request's own version.
  auto e = Run({"CONNECT example.com:443 HTTP/1.0\r\n\r\n"});
  ASSERT_EQ(e.responses.size(), 1u);
  EXPECT_EQ(e.responses[0], "HTTP/1.0 200 Connection established\r\n\r\n");
  auto records = tunnel_->Records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Host, "example.com");
  EXPECT_EQ(records[0]->DstPort, 443);
  EXPECT_EQ(records[0]->Type, constant::Type::kHTTPS);
  EXPECT_EQ(records[0]->InName, "test-http");

  // A CONNECT without port is refused instead of going to port 80.
  e = Run({"CONNECT example.com HTTP/1.1\r\n\r\n"});
  ASSERT_EQ(e.responses.size(), 1u);
  EXPECT_TRUE(e.responses[0].starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(tunnel_->Records().size(), 1u);

  e = Run({"GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n"}, true);
  ASSERT_EQ(e.responses.size(), 1u);
  EXPECT_TRUE(e.responses[0].starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(e.closed);

  // Hop-by-hop headers and those Connection names go; port 80 goes.
  e = Run({"GET http://example.com:80/a?b=1 HTTP/1.1\r\nHost: example.com:80\r\n"
           "Connection: close, X-Custom\r\nX-Custom: 1\r\nX-Keep: 2\r\nTE: trailers\r\n"
           "Proxy-Authorization: Basic eDp5\r\nProxy-Connection: keep-alive\r\n\r\n",
           "GET http://example.com:8080/ HTTP/1.1\r\nHost: example.com:8080\r\n"
           "Proxy-Connection: keep-alive\r\n\r\n"});
  ASSERT_EQ(e.responses.size(), 2u);
  for (const auto& r : e.responses) {
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_NE(r.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Proxy-Connection: keep-alive\r\n"), std::string::npos) << r;
  }
  EXPECT_FALSE(e.closed);
  const auto heads = tunnel_->Heads();
  ASSERT_EQ(heads.size(), 2u);
  const auto& h0 = heads[0];
  EXPECT_TRUE(h0.starts_with("GET /a?b=1 HTTP/1.1\r\nHost: example.com\r\n")) << h0;
  for (const char* gone : {"X-Custom", "Connection", "TE:", "Proxy-"}) {
    EXPECT_EQ(h0.find(gone), std::string::npos) << gone << " in " << h0;
  }
  EXPECT_NE(h0.find("X-Keep: 2\r\n"), std::string::npos);
  EXPECT_NE(heads[1].find("Host: example.com:8080\r\n"), std::string::npos);
  EXPECT_EQ(tunnel_->Records().back()->DstPort, 8080);

  // Without Proxy-Connection keep-alive: one response marked close, then
  // the connection ends.
  e = Run({"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"}, true);
  ASSERT_EQ(e.responses.size(), 1u);
  EXPECT_NE(e.responses[0].find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(e.closed);
}

TEST_F(HttpFrontEnd, AuthTable) {
  auto store = auth::NewAuthStore(component::auth::NewAuthenticator({{"alice", "pw"}, {"bob", "pw2"}}));
  Start(store);
  const std::string ka = "Proxy-Connection: keep-alive\r\n";
  auto get = [&](std::string auth_line) {
    return "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n" + ka + auth_line + "\r\n";
  };
  struct Case {
    std::string header;
    std::string status;
  } cases[] = {
      {"", "HTTP/1.1 407 Proxy Authentication Required\r\n"},
      {"Proxy-Authorization: basic YWxpY2U6cHc=\r\n", "HTTP/1.1 407 "},   // lower-case scheme
      {"Proxy-Authorization: Basic YWxpY2U=\r\n", "HTTP/1.1 403 Forbidden\r\n"},  // no colon
      {"Proxy-Authorization: Basic YWxpY2U6d3Jvbmc=\r\n", "HTTP/1.1 403 "},
      {"Proxy-Authorization: Basic !!!!\r\n", "HTTP/1.1 403 "},
      {"Proxy-Authorization: Basic YWxpY2U6cHc=\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    auto e = Run({get(c.header)});
    ASSERT_EQ(e.responses.size(), 1u) << c.header;
    EXPECT_TRUE(e.responses[0].starts_with(c.status)) << c.header << e.responses[0];
    if (c.status.find("407") != std::string::npos) {
      EXPECT_NE(e.responses[0].find("Proxy-Authenticate: Basic\r\n"), std::string::npos);
      EXPECT_NE(e.responses[0].find("Keep-Alive: timeout=4\r\n"), std::string::npos);
    }
  }
  auto records = tunnel_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->InUser, "alice");

  // A 407 leaves the connection open for a retry; a later request without
  // credentials is asked again rather than let through.
  auto e = Run({get(""), get("Proxy-Authorization: Basic YWxpY2U6cHc=\r\n"), get("")});
  ASSERT_EQ(e.responses.size(), 3u);
  EXPECT_TRUE(e.responses[0].starts_with("HTTP/1.1 407 "));
  EXPECT_TRUE(e.responses[1].starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(e.responses[2].starts_with("HTTP/1.1 407 "));
}

TEST_F(HttpFrontEnd, UsersNeverShareAnUpstream) {
  auto store = auth::NewAuthStore(component::auth::NewAuthenticator({{"alice", "pw"}, {"bob", "pw2"}}));
  Start(store);
  auto get = [](const char* cred) {
    return fmt::format("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n"
                       "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic {}\r\n\r\n", cred);
  };
  const char* alice = "YWxpY2U6cHc=";
  const char* bob = "Ym9iOnB3Mg==";
  auto e = Run({get(alice), get(alice), get(bob), get(alice)});
  ASSERT_EQ(e.responses.size(), 4u);
  std::lock_guard lock(tunnel_->mu);
  // alice's two requests share one upstream; bob's gets its own; alice's
  // return after bob opens a new one.
  ASSERT_EQ(tunnel_->records.size(), 3u);
  EXPECT_EQ(tunnel_->records[0]->InUser, "alice");
  EXPECT_EQ(tunnel_->records[1]->InUser, "bob");
  EXPECT_EQ(tunnel_->records[2]->InUser, "alice");
  EXPECT_EQ(tunnel_->heads.size(), 4u);
}

// An absolute https URI is forwarded over TLS, checked against the trust
// store and the host name like any outbound TLS.
TEST_F(HttpFrontEnd, HttpsTargetsSpeakTLS) {
  namespace cat = component::ca::testing;
  cat::CertOptions root_opts;
  root_opts.common_name = "test root";
  root_opts.is_ca = true;
  auto ca = cat::MakeCert(root_opts);
  cat::CertOptions leaf_opts;
  leaf_opts.common_name = "localhost";
  leaf_opts.dns_names = {"localhost"};
  auto leaf = cat::MakeCert(leaf_opts, &ca);
  auto server = std::make_shared<component::ca::Config>();
  server->certificates.push_back(*component::ca::X509KeyPair(leaf.pem, leaf.key_pem));
  tunnel_->tls_server = server;
  Start(auth::NilAuthStore());
  const std::string get =
      "GET https://localhost/x HTTP/1.1\r\nHost: localhost\r\nProxy-Connection: keep-alive\r\n\r\n";

  ASSERT_TRUE(component::ca::AddCertificate(ca.pem));
  auto e = Run({get, get});
  ASSERT_EQ(e.responses.size(), 2u);
  for (const auto& r : e.responses) EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  {
    std::lock_guard lock(tunnel_->mu);
    // One TLS upstream carried both requests, to the scheme's port.
    ASSERT_EQ(tunnel_->records.size(), 1u);
    EXPECT_EQ(tunnel_->records[0]->Host, "localhost");
    EXPECT_EQ(tunnel_->records[0]->DstPort, 443);
    ASSERT_EQ(tunnel_->heads.size(), 2u);
    EXPECT_TRUE(tunnel_->heads[0].starts_with("GET /x HTTP/1.1\r\nHost: localhost\r\n"));
  }

  // An origin the trust store does not vouch for is a failed upstream.
  component::ca::ResetCertificate();
  e = Run({get});
  ASSERT_EQ(e.responses.size(), 1u);
  EXPECT_TRUE(e.responses[0].starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << e.responses[0];
  EXPECT_EQ(tunnel_->Heads().size(), 2u);
}

TEST(HttpMessage, HeaderEdits) {
  auto r = ParseRequest("GET http://[2001:db8::1]:80/x HTTP/1.1\r\nConnection: a, b\r\nA: 1\r\nb: 2\r\nC: 3\r\n\r\n");
  ASSERT_TRUE(r);
  removeExtraHTTPHostPort(*r);
  EXPECT_EQ(r->host, "[2001:db8::1]");
  removeHopByHopHeaders(r->header);
  ASSERT_EQ(r->header.Fields().size(), 1u);
  EXPECT_EQ(r->header.Fields()[0].first, "C");
  EXPECT_TRUE(isUpgradeRequest(*ParseRequest("GET / HTTP/1.1\r\nConnection: keep-alive, upgrade \r\n\r\n")));
  EXPECT_FALSE(ParseRequest("GET / HTTP/2.0\r\n\r\n"));
  EXPECT_FALSE(ParseRequest("GET /\r\n\r\n"));
}

}  // namespace
}  // namespace tarvok::listener::http
