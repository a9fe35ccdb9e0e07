// Test support for the TLS connections: one test PKI (a root, a leaf for
// "server.test" and 127.0.0.1, a client certificate), key pairs and pools
// of its certificates, the verification cases every client of ours decides
// alike, a handshake to await, a data round trip between the two ends of a
// handshaken pair, a one-request HTTPS server on the engine's TLS, and an
// accept loop with an optional TLS server handshake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/conn.h"
#include "component/tls/uconn.h"
#include "lib/runtime/runtime.h"

namespace tarvok::component::tls::testing {

struct Pki {
  ca::testing::TestCert ca = ca::testing::MakeCA("test root");
  ca::testing::TestCert server = ca::testing::MakeLeaf(ca, {"server.test"}, {"127.0.0.1"});
  ca::testing::TestCert client = [this] {
    ca::testing::CertOptions s;
    s.common_name = "client";
    s.client_auth = true;
    return ca::testing::MakeCert(s, &ca);
  }();
};

// Made once per process, never destroyed.
inline const Pki& TestPki() {
  static const Pki* pki = new Pki();
  return *pki;
}

// c's key pair, with issuer's certificate after c's in the chain when given.
inline ca::KeyPair PairOf(const ca::testing::TestCert& c, const ca::testing::TestCert* issuer = nullptr) {
  std::string chain = c.pem + (issuer ? issuer->pem : "");
  return *ca::X509KeyPair(chain, c.key_pem);
}

inline std::shared_ptr<ca::CertPool> PoolOf(const ca::testing::TestCert& c) {
  auto p = std::make_shared<ca::CertPool>();
  p->AppendCertsFromPEM(c.pem);
  return p;
}

// An expired leaf for "server.test" under the test root, and a root that
// issued nothing the tests trust; made once per process.
inline const ca::testing::TestCert& ExpiredLeaf() {
  static const ca::testing::TestCert* cert = [] {
    using namespace std::chrono_literals;
    ca::testing::CertOptions expired;
    expired.dns_names = {"server.test"};
    expired.not_before = -48h;
    expired.not_after = -24h;
    return new ca::testing::TestCert(ca::testing::MakeCert(expired, &TestPki().ca));
  }();
  return *cert;
}
inline const ca::testing::TestCert& OtherRoot() {
  static const ca::testing::TestCert* cert = new ca::testing::TestCert(ca::testing::MakeCA("other root"));
  return *cert;
}

// A client against a server holding TestPki().server and trusting
// TestPki().ca: how the case changes the two configurations, and how the
// client's handshake fails ("" for success).
struct VerifyCase {
  const char* name;
  std::function<void(ca::Config& client, ca::Config& server)> setup;
  std::string error;
};

// Names, roots, expiry (of the chain, and at the configured clock) and a
// fingerprint pin that does not match.
inline std::vector<VerifyCase> CommonVerifyCases() {
  using namespace std::chrono_literals;
  return {
      {"good", [](ca::Config&, ca::Config&) {}, ""},
      {"ip address name", [](ca::Config& c, ca::Config&) { c.server_name = "127.0.0.1"; }, ""},
      {"wrong name", [](ca::Config& c, ca::Config&) { c.server_name = "other.test"; },
       "tls: failed to verify certificate: x509: hostname mismatch"},
      {"untrusted root", [](ca::Config& c, ca::Config&) { c.root_cas = PoolOf(OtherRoot()); },
       "tls: failed to verify certificate: x509: unable to get local issuer certificate"},
      {"expired chain", [](ca::Config&, ca::Config& s) { s.certificates = {PairOf(ExpiredLeaf())}; },
       "tls: failed to verify certificate: x509: certificate has expired"},
      {"expired at the configured clock",
       [](ca::Config& c, ca::Config&) {
         c.time = [] { return std::chrono::system_clock::now() + 48h; };
       },
       "tls: failed to verify certificate: x509: certificate has expired"},
      {"pin mismatch",
       [](ca::Config& c, ca::Config&) {
         c.insecure_skip_verify = true;
         c.verify_peer_certificate =
             *ca::NewFingerprintVerifier(ca::CalculateFingerprint(OtherRoot().DER()), nullptr);
       },
       "certificate fingerprints do not match"},
  };
}

inline boost::asio::awaitable<Status> DoHandshake(std::shared_ptr<TLSConn> c, lib::runtime::Context ctx) {
  auto handshake = c->Handshake(std::move(ctx));
  auto done = co_await std::move(handshake);
  co_return done;
}

inline boost::asio::awaitable<Result<size_t>> WriteString(std::shared_ptr<common::net::Conn> c,
                                                          std::string s) {
  auto writing = c->Write(common::net::testing::Bytes(s));
  auto wrote = co_await std::move(writing);
  co_return wrote;
}

// size bytes of a repeating alphabet from client to server, written from a
// coroutine on writer's executor and read on server_side's, then "pong"
// back to the client, read on client_side's.
inline void ExpectCarriesData(common::net::testing::Worker& client_side,
                              common::net::testing::Worker& server_side,
                              common::net::testing::Worker& writer,
                              std::shared_ptr<common::net::Conn> client,
                              std::shared_ptr<common::net::Conn> server, size_t size) {
  namespace asio = boost::asio;
  using common::net::testing::Await;
  using common::net::testing::ReadN;
  std::string big(size, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto got = asio::co_spawn(server_side.ex(), ReadN(server, big.size()), asio::use_future);
  auto w = Await(writer.ex(), WriteString(client, big));
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(got.get(), big);
  ASSERT_TRUE(Await(server_side.ex(), WriteString(server, "pong")).has_value());
  EXPECT_EQ(Await(client_side.ex(), ReadN(client, 4)), "pong");
}

// What a page server answers: the body made from the connection, and its
// content type ("" for none).
struct Page {
  std::string content_type;
  std::function<std::string(const UConn&)> body;
};

// One connection of a page server: the engine's TLS server over raw (the
// whole exchange bounded by limit), one HTTP/1.1 request read up to the end
// of its head, the page with "Connection: close", then a half close and a
// drain of what the client still sends.
inline boost::asio::awaitable<void> ServePage(std::shared_ptr<common::net::Conn> raw,
                                              std::shared_ptr<const lib::tls::Config> cfg,
                                              std::chrono::seconds limit, Page page) {
  auto made = NewUServer(raw, cfg);
  if (!made) co_return;
  auto conn = *made;
  (void)conn->SetDeadline(common::net::DeadlineClock::now() + limit);
  auto handshake = conn->Handshake({});
  if (!co_await std::move(handshake)) {
    (void)conn->Close();
    co_return;
  }
  std::string req;
  std::byte buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto reading = conn->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) break;
    req.append(reinterpret_cast<const char*>(buf), *n);
  }
  std::string body = page.body(*conn);
  std::string type = page.content_type.empty() ? "" : "Content-Type: " + page.content_type + "\r\n";
  std::string resp = "HTTP/1.1 200 OK\r\n" + type + "Content-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  auto writing = conn->Write(common::net::testing::Bytes(resp));
  (void)co_await std::move(writing);
  (void)conn->CloseWrite();
  auto draining = common::net::testing::ReadAll(conn);
  (void)co_await std::move(draining);
  (void)conn->Close();
}

// Serves every connection ln accepts with ServePage, each on its own
// executor, until ln closes.
inline boost::asio::awaitable<void> ServePages(std::shared_ptr<common::net::Listener> ln,
                                               std::shared_ptr<const lib::tls::Config> cfg,
                                               std::chrono::seconds limit, Page page) {
  for (;;) {
    auto accepting = ln->Accept();
    auto c = co_await std::move(accepting);
    if (!c) co_return;
    boost::asio::co_spawn((*c)->Executor(), ServePage(*c, cfg, limit, page), boost::asio::detached);
  }
}

// Accepts until ln closes; each connection, after a TLS server handshake
// when tls is given (one whose handshake fails is dropped), goes to
// serve(conn), an awaitable run on the connection's executor.
template <typename Serve>
boost::asio::awaitable<void> AcceptEach(std::shared_ptr<common::net::Listener> ln,
                                        std::shared_ptr<ca::Config> tls, Serve serve) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) co_return;
    std::shared_ptr<common::net::Conn> conn = *c;
    if (tls) {
      auto tc = Server(conn, tls);
      if (!tc) continue;
      auto handshake = (*tc)->Handshake({});
      auto shook = co_await std::move(handshake);
      if (!shook) continue;
      conn = *tc;
    }
    lib::runtime::Spawn(conn->Executor(), serve(conn));
  }
}

}  // namespace tarvok::component::tls::testing
