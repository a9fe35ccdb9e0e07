// The HTTP/2 carrier and the HTTP/2 server pump against python3-h2 and
// nghttp (nghttp2-client).
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/ca/keypair.h"
#include "component/tls/conn.h"
#include "component/tls/h2_session.h"
#include "component/tls/testing.h"
#include "lib/runtime/runtime.h"
#include "transport/vmess/h2.h"

namespace tarvok::transport::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace testutil = common::testutil;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ReadN;

const std::string kScript = std::string(TARVOK_SOURCE_DIR) + "/transport/vmess/testdata/h2_peer.py";

// Returns as soon as the HTTP/2 session has started. No request has been made by then, so a
// refusing server does not show up here.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> Dial(uint16_t port, H2Config cfg) {
  auto ex = co_await asio::this_coro::executor;
  auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  auto raw = co_await std::move(dial);
  if (!raw) co_return lib::runtime::Fail(raw.error());
  auto h2 = StreamH2Conn({}, *raw, std::move(cfg));
  co_return co_await std::move(h2);
}

TEST(H2CarrierPeer, PutStreamAgainstPythonH2) {
  // A failed import means that the module is missing; the test is then skipped rather than failed.
  if (testutil::RunCommand({"/usr/bin/python3", "-c", "import h2"}).exit_code != 0) {
    GTEST_SKIP() << "python3-h2 is not installed";
  }
  net::testing::Worker w;
  testutil::TempDir dir("h2-peer");
  // 200 covers the working stream, 403 the refusal.
  for (int status : {200, 403}) {
    SCOPED_TRACE(status);
    uint16_t port = testutil::FreeTCPPort();
    testutil::PeerProcess peer({"/usr/bin/python3", kScript, std::to_string(port), std::to_string(status)},
                               dir.File("h2.log"));
    // The script needs time to start; dialing before it listens would be refused.
    ASSERT_TRUE(peer.WaitForTCPPort(port)) << peer.Log();
    // Has to succeed for 403 as well, since the status is only seen by the first write.
    auto conn = Await(w.ex(), Dial(port, H2Config{{"only.example"}, "/carrier?x=1"}));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    // This write makes the request and waits for the response head, so the peer has to answer
    // while the request body is still open.
    auto written = Await(w.ex(), (*conn)->Write(Bytes(std::string("abc"))));
    if (status != 200) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().Message(), "h2: unexpected status: 403");
      (void)(*conn)->Close();
      continue;
    }
    ASSERT_TRUE(written.has_value()) << written.error().Message();
    // The peer first reports the request it saw, then sends the body back: 32 bytes up to and
    // including the newline, then "abc", 35 in all.
    std::string line = "PUT /carrier?x=1 only.example -\nabc";
    EXPECT_EQ(Await(w.ex(), ReadN(*conn, line.size())), line) << peer.Log();
    // More than HTTP/2's default frame limit of 16384 bytes, so at that limit the data needs at
    // least two frames, 16384 and 3616 bytes, and has to come back joined in order.
    std::string more(20000, 'm');
    ASSERT_TRUE(Await(w.ex(), (*conn)->Write(Bytes(more))).has_value());
    EXPECT_EQ(Await(w.ex(), ReadN(*conn, more.size())), more);
    (void)(*conn)->Close();
  }
}

TEST(H2ServerPeer, NghttpAgainstTheServerPump) {
  if (testutil::FindProgram("nghttp").empty()) GTEST_SKIP() << "nghttp2-client is not installed";
  net::testing::Worker w;
  auto srv = std::make_shared<component::tls::HttpServer>();
  srv->handler = [](std::shared_ptr<component::tls::ResponseWriter> rw,
                    std::shared_ptr<component::tls::Request> r) -> asio::awaitable<void> {
    std::string body;
    std::byte buf[4096];
    for (;;) {
      auto read = r->body->Read(buf);
      auto n = co_await std::move(read);
      // The end of the body arrives as an error, as any failure does, so either one ends the loop;
      // a request without a body leaves the string empty.
      if (!n) break;
      body.append(reinterpret_cast<const char*>(buf), *n);
    }
    // Added before WriteHeader, which sends the status and headers. The header echoes method and
    // path, so nghttp's output shows what the server parsed.
    rw->ResponseHeader().emplace_back("x-seen", r->method + " " + r->target);
    rw->WriteHeader(r->target == "/missing" ? 404 : 200);
    std::string reply = "got " + std::to_string(body.size()) + " bytes\n";
    auto write = rw->Write(Bytes(reply));
    (void)co_await std::move(write);
  };
  testutil::TempDir dir("nghttp");
  // Larger than HTTP/2's default flow-control window of 65535 bytes, so with that window the
  // upload completes only if the server grants more while the handler reads.
  auto data = dir.Write("body", std::string(100000, 'q'));
  auto pair = *component::ca::NewRandomTLSKeyPair("p256");
  auto tls = std::make_shared<component::ca::Config>();
  tls->certificates = {*component::ca::X509KeyPair(pair.cert_pem, pair.key_pem)};
  // Offers HTTP/2 in the TLS handshake (ALPN), which is how nghttp agrees on it over https.
  tls->next_protos = {"h2"};
  for (bool use_tls : {false, true}) {
    SCOPED_TRACE(use_tls ? "TLS" : "h2c");
    // Port 0 lets the system choose a free port; the base URL below reads it back from the
    // listener.
    auto ln = net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
    ASSERT_TRUE(ln.has_value());
    // Every accepted connection gets the HTTP/2 pump, after TLS when asked.
    lib::runtime::Spawn(w.ex(), component::tls::testing::AcceptEach(
                                    *ln, use_tls ? tls : nullptr, [srv](std::shared_ptr<net::Conn> c) {
                                      return component::tls::ServeHTTP2(c, srv, std::chrono::seconds(30));
                                    }));
    std::string base = std::string(use_tls ? "https" : "http") + "://127.0.0.1:" +
                       std::to_string((*ln)->Addr().Port());
    // The -d option sends the file as the request body and makes the request a POST, which the
    // x-seen check expects.
    auto r = testutil::RunCommand({"nghttp", "-v", "-d", data.string(), base + "/upload"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("got 100000 bytes"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("x-seen: POST /upload"), std::string::npos) << r.output;
    // Without -d this is a GET with no body; only the status is checked, to show that the
    // handler's 404 reaches the client.
    auto missing = testutil::RunCommand({"nghttp", "-v", base + "/missing"});
    EXPECT_NE(missing.output.find(":status: 404"), std::string::npos) << missing.output;
    (void)(*ln)->Close();
  }
}

}  // namespace
}  // namespace tarvok::transport::vmess
