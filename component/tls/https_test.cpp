/*
 * Runs the HTTPS listener on a loopback port against real TLS clients, and checks the handshake
 * limit as a plain function. Fixture owns the server side: its worker, certificates and listener.
 * Clients run on a Worker of their own and connect through DialTLS, while Accept is started
 * beforehand as a future, so the test thread can drive the client and collect the accepted
 * connection afterwards.
 */
#include "component/tls/https.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/conn.h"

namespace tarvok::component::tls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using namespace std::chrono_literals;
using net::testing::Await;
using net::testing::ReadAll;
using net::testing::ReadN;
using net::testing::Worker;

TEST(HttpsListener, HandshakeTimeLimit) {
  struct Case {
    std::chrono::nanoseconds header, read, write, want;
  };
  // Order is header, read, write, expected. The fourth row shows that a negative time-out counts
  // as unset: -1s is smaller than 3s, yet 3s wins.
  const Case cases[] = {
      {5s, 0s, 30s, 5s},
      {0s, 0s, 0s, kDefaultHandshakeTimeout},
      {0s, 2s, 1s, 1s},
      {-1s, 0s, 3s, 3s},
      {7s, 7s, 7s, 7s},
  };
  for (const auto& c : cases) {
    HttpServer s;
    s.read_header_timeout = c.header;
    s.read_timeout = c.read;
    s.write_timeout = c.write;
    EXPECT_EQ(detail::HandshakeTimeout(s), c.want);
  }
}

// Member order matters: leaf is signed by root and so must follow it, and the worker comes first
// so that it is destroyed last, after the listener that runs on it.
struct Fixture {
  Worker w;
  ca::testing::TestCert root = ca::testing::MakeCA("https root");
  ca::testing::TestCert leaf = ca::testing::MakeLeaf(root, {"localhost"}, {"127.0.0.1"});
  std::shared_ptr<net::Listener> listener;

  explicit Fixture(std::chrono::nanoseconds header_timeout = 0s) {
    auto cfg = std::make_shared<ca::Config>();
    cfg->certificates = {*ca::X509KeyPair(leaf.pem, leaf.key_pem)};
    auto srv = std::make_shared<HttpServer>();
    srv->read_header_timeout = header_timeout;
    srv->handler = [](std::shared_ptr<ResponseWriter>, std::shared_ptr<Request>) -> asio::awaitable<void> {
      co_return;
    };
    // Port 0 lets the system pick a free port; the tests read the real one from listener->Addr().
    auto inner = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
    listener = NewListenerForHttps(inner, srv, cfg);
  }
  ~Fixture() { (void)listener->Close(); }

  std::shared_ptr<ca::Config> ClientConfig(std::vector<std::string> protos) {
    auto cfg = std::make_shared<ca::Config>();
    cfg->server_name = "localhost";
    cfg->root_cas = std::make_shared<ca::CertPool>();
    cfg->root_cas->AppendCertsFromPEM(root.pem);
    cfg->next_protos = std::move(protos);
    return cfg;
  }
};

// Dials and completes the client's handshake, so a returned connection is ready for data. Dial,
// set-up and handshake errors all come back the same way.
asio::awaitable<Result<std::shared_ptr<TLSConn>>> DialTLS(net::Address addr,
                                                          std::shared_ptr<ca::Config> cfg) {
  auto ex = co_await asio::this_coro::executor;
  auto dialing = net::DialTCP(ex, addr);
  auto raw = co_await std::move(dialing);
  if (!raw) co_return Fail(raw.error());
  auto c = Client(*raw, std::shared_ptr<const ca::Config>(cfg));
  if (!c) co_return Fail(c.error());
  auto handshaking = (*c)->Handshake({});
  if (auto st = co_await std::move(handshaking); !st) co_return Fail(st.error());
  co_return *c;
}

asio::awaitable<Result<size_t>> WriteString(std::shared_ptr<net::Conn> c, std::string s) {
  auto writing = c->Write(net::testing::Bytes(s));
  co_return co_await std::move(writing);

}

TEST(HttpsListener, HttpOneClientsReachAccept) {
  Fixture f;
  auto accepted = asio::co_spawn(f.w.ex(), f.listener->Accept(), asio::use_future);
  Worker client;
  auto c = Await(client.ex(), DialTLS(f.listener->Addr(), f.ClientConfig({"http/1.1"})));
  ASSERT_TRUE(c) << c.error().Message();
  auto server = accepted.get();
  ASSERT_TRUE(server) << server.error().Message();
  // Accept hands out a plain net::Conn; the cast shows that it is the TLS connection itself, whose
  // State can tell an HTTP/1.1 server what was negotiated.
  auto* tc = dynamic_cast<TLSConn*>(server->get());
  ASSERT_NE(tc, nullptr);
  EXPECT_EQ(tc->State().negotiated_protocol, "http/1.1");
  EXPECT_EQ((*c)->State().negotiated_protocol, "http/1.1");
  ASSERT_TRUE(Await(client.ex(), WriteString(*c, "GET / HTTP/1.1\r\n\r\n")).has_value());
  // The request line has 14 characters and the two line ends 4, hence 18. The read runs on the
  // server's worker, where that connection lives.
  EXPECT_EQ(Await(f.w.ex(), ReadN(*server, 18)), "GET / HTTP/1.1\r\n\r\n");
  (void)(*c)->Close();
  (void)(*server)->Close();
}

TEST(HttpsListener, ASilentClientIsDroppedAtTheHandshakeDeadline) {
  // The only positive time-out of this server, so HandshakeTimeout returns 300ms.
  Fixture f(300ms);
  auto accepted = asio::co_spawn(f.w.ex(), f.listener->Accept(), asio::use_future);
  Worker client;
  auto silent = Await(client.ex(), net::DialTCP(client.ex(), f.listener->Addr()));
  ASSERT_TRUE(silent);
  auto start = std::chrono::steady_clock::now();
  // The client sends nothing, so the read ends when the server gives the connection up.
  auto end = Await(client.ex(), ReadAll(*silent));
  EXPECT_TRUE(end.err);
  // 9s lies below the default limit of 10s: passing shows that the 300ms were used and not the
  // default.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  // The listener goes on: the next client is handed over.
  auto c = Await(client.ex(), DialTLS(f.listener->Addr(), f.ClientConfig({})));
  ASSERT_TRUE(c) << c.error().Message();
  // Accept was called once, before the silent client came. Its future yields the second client, so
  // the failed handshake did not complete it.
  auto server = accepted.get();
  ASSERT_TRUE(server);
  (void)(*c)->Close();
  (void)(*server)->Close();
  (void)(*silent)->Close();
}

TEST(HttpsListener, ABadServerConfigurationFailsEveryHandshake) {
  Worker w;
  auto inner = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  auto ln = NewListenerForHttps(inner, std::make_shared<HttpServer>(),
                                std::make_shared<ca::Config>());  // no certificate
  auto accepted = asio::co_spawn(w.ex(), ln->Accept(), asio::use_future);
  Worker client;
  auto cfg = std::make_shared<ca::Config>();
  // Rules out the client's own certificate check as the cause of the failure.
  cfg->insecure_skip_verify = true;
  auto c = Await(client.ex(), DialTLS(ln->Addr(), cfg));
  EXPECT_FALSE(c);
  (void)ln->Close();
  // The failed handshake left Accept waiting; closing the listener is what ends it with an error.
  // Without the Close before it, get() would block.
  EXPECT_FALSE(accepted.get());
}

}  // namespace
}  // namespace tarvok::component::tls
