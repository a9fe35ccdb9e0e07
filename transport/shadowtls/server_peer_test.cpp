// Our ShadowTLS client against our server, with openssl s_server on
// 127.0.0.1 as the handshake server: data both ways through every version,
// strangers (a wrong password, openssl s_client) served by the real site.
#include "transport/shadowtls/server.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/net/hostport.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "transport/shadowtls/peer_testing.h"
#include "transport/shadowtls/shadowtls.h"

namespace tarvok::transport::shadowtls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;
using lib::runtime::Result;
using net::testing::Await;
using net::testing::Worker;
using testing::SServer;
constexpr auto Dial = testing::DialShadowTLS;

constexpr char kPassword[] = "relay secret";

// The lambda captures nothing and takes the address by value, so the coroutine depends on no
// object that could be gone when it resumes.
HandshakeDialer LocalDialer() {
  return [](std::string address) -> asio::awaitable<Result<std::shared_ptr<net::Conn>>> {
    auto ex = co_await asio::this_coro::executor;
    auto hp = net::SplitHostPort(address);
    if (!hp) co_return Fail(hp.error());
    // Every handshake server of these tests is on this machine.
    auto dialing = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", uint16_t(std::stoi(hp->port))));
    co_return co_await std::move(dialing);
  };
}

// The server on an ephemeral port; its handler echoes every inner stream
// and counts them.
struct Front {
  std::shared_ptr<net::Listener> ln;
  // Shared with the handler, which runs on the worker and may still hold it after this Front is
  // gone. It is atomic because the test reads it from its own thread.
  std::shared_ptr<std::atomic<int>> inner = std::make_shared<std::atomic<int>>(0);
  uint16_t port = 0;

  Front(Worker& w, ServerOption o) {
    // The coroutine reaches n through the lambda object, so that object must outlive it.
    // NewConnection ensures this by keeping its handler by value until the handler has finished.
    InnerHandler echo = [n = inner](std::shared_ptr<net::Conn> c) -> asio::awaitable<void> {
      ++*n;
      std::array<std::byte, 4096> buf;
      for (;;) {
        auto reading = c->Read(buf);
        auto got = co_await std::move(reading);
        if (!got) break;
        auto writing = c->Write(std::span(buf).first(*got));
        if (auto sent = co_await std::move(writing); !sent) break;
      }
      (void)c->Close();
    };
    auto server = Server::New(std::move(o));
    EXPECT_TRUE(server) << server.error().Message();
    // Port 0 lets the system choose a free one; the next line reads back which it was.
    ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
    port = ln->Addr().Port();
    asio::co_spawn(
        w.ex(),
        [l = ln, s = *server, echo]() -> asio::awaitable<void> {
          for (;;) {
            auto accepting = l->Accept();
            auto c = co_await std::move(accepting);
            // Accept fails once ~Front closes the listener, and that ends the loop.
            if (!c) co_return;
            auto ex = co_await asio::this_coro::executor;
            // Every connection gets its own task, so a slow handshake does not hold up the next
            // accept.
            asio::co_spawn(ex, s->NewConnection({}, *c, echo), asio::detached);
          }
        },
        asio::detached);
  }
  ~Front() { (void)ln->Close(); }
};

ServerOption ServerFor(int version, uint16_t site_port) {
  ServerOption o;
  o.Version = version;
  // The client uses bob's password, the second entry, so a server that tried only the first user
  // would fail the test.
  o.Users = {{"alice", "alice's"}, {"bob", kPassword}};
  o.Handshake = {"localhost:" + std::to_string(site_port), LocalDialer()};
  return o;
}

ShadowTLSOption ClientFor(int version, std::string fingerprint, std::string password = kPassword) {
  ShadowTLSOption o;
  o.Password = std::move(password);
  o.Host = "localhost";
  // The site's certificate comes from a CA made for the test, which the client is not given, so
  // verification has to be off.
  o.SkipCertVerify = true;
  o.Version = version;
  o.ALPN = {"h2", "http/1.1"};
  o.ClientFingerprint = std::move(fingerprint);
  return o;
}

// Writes pieces of the given sizes one after another and reads the echo.
asio::awaitable<std::string> Echo(std::shared_ptr<net::Conn> c, std::string data,
                                  std::vector<size_t> pieces) {
  // Counts what was really sent, and so how much echo to expect. All pieces are written before the
  // first read. A failed write yields "", which no caller can mistake for its data.
  size_t off = 0;
  for (size_t n : pieces) {
    auto piece = data.substr(off, n);
    off += piece.size();
    auto writing = c->Write(net::testing::Bytes(piece));
    if (auto sent = co_await std::move(writing); !sent) co_return "";
  }
  auto reading = net::testing::ReadN(c, off);
  co_return co_await std::move(reading);
}

struct Case {
  int version;
  const char* site_flag;
};

class ShadowTLSServerPeer : public ::testing::TestWithParam<Case> {};

TEST_P(ShadowTLSServerPeer, ClientThroughServer) {
  const int version = GetParam().version;
  Worker w;
  SServer site(GetParam().site_flag);
  // openssl needs a moment to start listening; without this wait the first dial could be refused.
  ASSERT_TRUE(site.child->WaitForTCPPort(site.port)) << site.child->Log();
  Front front(w, ServerFor(version, site.port));

  std::string big(70000, '\0');
  // The pattern repeats every 23 bytes, which does not divide 16384: a lost or repeated block of
  // that size shifts the letters by 8 and the comparison notices it.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  // One byte, exactly one frame, one frame and a byte, then a large write.
  const std::vector<size_t> pieces = {1, 16384, 16385, 37230};
  for (const char* fp : {"", "chrome"}) {
    auto c = Await(w.ex(), Dial(front.port, ClientFor(version, fp)));
    ASSERT_TRUE(c) << fp << ": " << c.error().Message();
    auto echoed = Await(w.ex(), Echo(*c, big, pieces));
    EXPECT_EQ(echoed.size(), big.size()) << fp;
    EXPECT_TRUE(echoed == big) << fp;
    (void)(*c)->Close();
  }
  // One stream for each of the two fingerprints. Both echoes are complete, so both handlers have
  // already counted themselves.
  EXPECT_EQ(front.inner->load(), 2);
  if (version == 1) return;  // it proves nothing

  // A wrong password reaches the real site and never the handler: version
  // 3 sees it in the handshake, version 2 when the site answers the data
  // it cannot read.
  auto c = Await(w.ex(), Dial(front.port, ClientFor(version, "", "not it")));
  if (version == 3) {
    ASSERT_FALSE(c);
    EXPECT_TRUE(Is(c.error(), ErrTrafficHijacked())) << c.error().Message();
  } else if (c) {
    // For version 2 either outcome of the dial is accepted. If it succeeds, the data must not come
    // back as an echo, since that would mean the handler had it.
    auto echoed = Await(w.ex(), Echo(*c, "hello", {5}));
    EXPECT_NE(echoed, "hello");
    (void)(*c)->Close();
  }
  EXPECT_EQ(front.inner->load(), 2);
}

// Versions 1 and 2 run against a TLS 1.2 site, version 3 against a TLS 1.3 one.
INSTANTIATE_TEST_SUITE_P(Versions, ShadowTLSServerPeer,
                         ::testing::Values(Case{1, "-tls1_2"}, Case{2, "-tls1_2"},
                                           Case{3, "-tls1_3"}));

TEST(ShadowTLSServerPeer2, StrangersSeeTheRealSite) {
  Worker w;
  SServer site("-tls1_3");
  ASSERT_TRUE(site.child->WaitForTCPPort(site.port)) << site.child->Log();
  // Version 1 is left out: it asks for no password, so it has no means to tell openssl s_client
  // from a client of its own.
  for (int version : {2, 3}) {
    Front front(w, ServerFor(version, site.port));
    // openssl s_client gets the site's certificate and its web page.
    auto r = common::testutil::RunShell(
        "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -connect 127.0.0.1:" +
            std::to_string(front.port) + " -servername localhost -ign_eof 2>&1",
        std::chrono::seconds(30));
    // The issuer name is the one SServer gave its CA, so finding it shows that the certificate
    // came through from the site itself. The status line below is from the page that -www serves.
    EXPECT_NE(r.output.find("disguise root"), std::string::npos) << version << r.output;
    EXPECT_NE(r.output.find("HTTP/1.0 200 ok"), std::string::npos) << version << r.output;
    // Front is built anew for each version, so the count starts at 0 and must stay there.
    EXPECT_EQ(front.inner->load(), 0) << version;
  }
}

TEST(ShadowTLSServerPeer2, ConstructionErrors) {
  struct Bad {
    const char* name;
    ServerOption option;
    const char* want;
  };
  // Starts from options that New accepts and changes one thing, so each case can fail only for the
  // reason it names. Port 443 is never dialled, as New opens no connection.
  auto with = [](auto change) {
    ServerOption o = ServerFor(3, 443);
    change(o);
    return o;
  };
  Bad cases[] = {
      {"version 0", with([](ServerOption& o) { o.Version = 0; }), "unknown protocol version: 0"},
      {"version 4", with([](ServerOption& o) { o.Version = 4; }), "unknown protocol version: 4"},
      {"no keys", with([](ServerOption& o) { o.Users.clear(); }),
       "shadowtls: missing password or users"},
      {"no site", with([](ServerOption& o) { o.Handshake = {}; }),
       "shadowtls: missing handshake server"},
  };
  for (auto& c : cases) {
    auto s = Server::New(std::move(c.option));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
  }
  auto v1 = with([](ServerOption& o) {
    o.Version = 1;
    o.Users.clear();
  });
  EXPECT_TRUE(Server::New(std::move(v1)));  // version 1 proves nothing
}

}  // namespace
}  // namespace tarvok::transport::shadowtls
