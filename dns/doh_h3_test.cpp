#include <gtest/gtest.h>

#include "common/quic/http3.h"
#include "dns/doh.h"
#include "dns/doh_testing_test.h"
#include "lib/quic/connection_testing.h"

namespace tarvok::dns {
namespace {

using namespace testing;
namespace quic = common::quic;

const std::map<std::string, std::string> kSkipVerify{{"skip-cert-verify", "true"}};
// With "h3" set the client has no other HTTP version to fall back on, so it skips the race and
// connection counts are exact.
const std::map<std::string, std::string> kH3Only{{"skip-cert-verify", "true"}, {"h3", "true"}};

// DoH on HTTP/3 over our QUIC driver, recording the ALPN lists offered.
struct H3Server {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::vector<std::string>>> offered =
      std::make_shared<std::vector<std::vector<std::string>>>();
  std::shared_ptr<quic::Transport> t;
  std::shared_ptr<quic::Listener> ln;

  // Binds UDP port 0, so the system picks a free port, which Port() reads back from the listener.
  // The idle limit is a parameter so that a test can make connections expire quickly.
  explicit H3Server(lib::quic::Duration idle = 30 * lib::quic::kSecond) {
    auto ex = SharedRuntime().Next();
    t = quic::Transport::Make(*common::net::ListenUDP(ex, common::net::Address::IP("udp", "127.0.0.1", 0)));
    auto tls = std::make_shared<lib::tls::Config>(*lib::quic::testing::ServerTLS());
    tls->next_protos = {"h3"};
    auto m = mu;
    auto o = offered;
    // Used only to see each ClientHello's ALPN list; the null result names no certificate. It
    // captures the shared pointers rather than this, so a late handshake does not touch a
    // destroyed H3Server.
    tls->get_certificate = [m, o](const lib::tls::ClientHelloInfo& info) -> Result<const lib::tls::Certificate*> {
      std::lock_guard lock(*m);
      o->push_back(info.alpn);
      return nullptr;
    };
    auto cfg = std::make_shared<lib::quic::Config>();
    cfg->tls = tls;
    cfg->max_idle_timeout = idle;
    ln = *t->Listen(cfg);
    lib::runtime::Spawn(ex, Accepting(ln, rec));
  }
  ~H3Server() {
    (void)ln->Close();
    (void)t->Close();
  }
  uint16_t Port() const { return ln->Addr().Port(); }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(Port()) + "/dns-query"; }
  std::vector<std::vector<std::string>> Offered() {
    std::lock_guard lock(*mu);
    return *offered;
  }

  // Runs until Accept fails, which is how closing the listener ends it. Static, with its own
  // references, because it can outlive the H3Server.
  static Awaitable<void> Accepting(std::shared_ptr<quic::Listener> ln, std::shared_ptr<Recorder> rec) {
    for (;;) {
      auto accept = ln->Accept();
      auto c = co_await std::move(accept);
      if (!c) co_return;
      // Counts accepted connections, not requests, so the tests can tell reuse from a new dial.
      rec->connections.fetch_add(1);
      lib::runtime::Spawn((*c)->Executor(), Serve(*c, rec));
    }
  }
  static Awaitable<void> Serve(std::shared_ptr<quic::Connection> c, std::shared_ptr<Recorder> rec) {
    auto serve = quic::ServeH3(c, [rec](const quic::H3Message& req) {
      std::string path;
      std::vector<std::pair<std::string, std::string>> headers;
      for (const auto& h : req.headers) {
        if (h.name == ":path") path = h.value;
        headers.emplace_back(h.name, h.value);
      }
      // Record logs the request and also returns the script that sets the reply's status and body.
      Script s = rec->Record(path, headers, "HTTP/3");
      return quic::H3Message{{{":status", std::to_string(s.status)}, {"content-type", "application/dns-message"}},
                             BodyFor(s, path)};
    });
    (void)co_await std::move(serve);
  }
};

// HTTP/3 on a UDP port and HTTP/2 on the TCP port of the same number.
struct BothServers {
  std::unique_ptr<H3Server> h3;
  std::unique_ptr<H2Server> h2;
  BothServers() {
    // The TCP port with the UDP port's number may be taken, so up to 20 pairs are tried. Each new
    // H3Server is built before the old one is destroyed, so it cannot get the same port again. If
    // no try works, the listener stays empty, and the test asserts on that.
    for (int i = 0; i < 20 && !(h2 && h2->listener); ++i) {
      h3 = std::make_unique<H3Server>();
      h2 = std::make_unique<H2Server>(h3->Port());
    }
  }
};

Result<Message> Ask(DnsClient& c, uint16_t id = 0x1234) {
  Message q = Message::NewQuery("doh.example.", lib::dns::kTypeA);
  q.SetId(id);
  // The 5 second limit turns a hung exchange into a failed test.
  auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), std::chrono::seconds(5));
  auto r = RunOn(SharedRuntime().Next(), c.ExchangeContext(ctx, std::move(q)));
  cancel();
  return r;
}

bool Contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(DoH3, H3AloneOffersH3RacesNothingAndReusesItsConnection) {
  H3Server srv;
  // Declared before the client, so it is in place for the client's first dial and is destroyed
  // after the client.
  DialRecorder dials;
  DnsOverHttps c(srv.URL(), nullptr, true, kH3Only, nullptr, "");
  EXPECT_EQ(c.HttpVersions(), std::vector<std::string>{"h3"});
  // Two different ids on one client: each reply must carry its own id, although the check below
  // finds id 0 in both queries sent.
  for (uint16_t id : {0xbeef, 0x0002}) {
    auto r = Ask(c, id);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Id(), id);
    ASSERT_EQ(r->Answer().size(), 1u);
  }
  // The name resolved once (a connected UDP socket), one QUIC socket, no TCP.
  EXPECT_EQ(dials.Seen(), (std::vector<std::string>{"udp", "listen udp"}));
  EXPECT_EQ(srv.rec->connections.load(), 1);
  // A single ClientHello for two queries shows that there was no probe handshake and no second
  // connection.
  EXPECT_EQ(srv.Offered(), (std::vector<std::vector<std::string>>{{"h3"}}));
  // The server fills the recorder from runtime threads, so its lists are read under its mutex.
  std::lock_guard lock(srv.rec->mu);
  ASSERT_EQ(srv.rec->targets.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto sent = QueryOf(srv.rec->targets[i]);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Id(), 0);
    const auto& h = srv.rec->headers[i];
    using P = std::pair<std::string, std::string>;
    EXPECT_TRUE(std::find(h.begin(), h.end(), P{":method", "GET"}) != h.end());
    EXPECT_TRUE(std::find(h.begin(), h.end(), P{"accept", "application/dns-message"}) != h.end());
    EXPECT_TRUE(std::find(h.begin(), h.end(), P{"user-agent", ""}) != h.end());
  }
}

TEST(DoH3, TheFirstProbeResultDecides) {
  struct Case {
    const char* name;
    bool prefer_h3;
    // Delays are in milliseconds. A gap of 200 or 400 is meant to dwarf a loopback handshake, so
    // the side without a delay reports first.
    int tcp_delay, quic_delay;
    int tcp_fail, quic_fail;  // probe dials that fail
    bool want_h3;
  };
  // In the two "fails first" rows both sides have a failing dial, so the delay alone decides which
  // failure counts. With TCP at 200 and QUIC at 0, the QUIC failure arrives first and HTTP/2 is
  // used; with the delays swapped, the TLS failure leaves HTTP/3 chosen.
  const Case cases[] = {
      {"QUIC first", true, 400, 0, 0, 0, true},
      {"TLS first", true, 0, 400, 0, 0, false},
      {"QUIC fails first", true, 200, 0, 1, 1, false},
      {"TLS fails first", true, 0, 200, 1, 1, true},
      {"HTTP/3 not allowed", false, 0, 0, 0, 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // New servers for each row, so the request counts start at zero.
    BothServers both;
    ASSERT_TRUE(both.h2->listener);
    DialRecorder dials;
    dials.faults->tcp_delay_ms = tc.tcp_delay;
    dials.faults->quic_delay_ms = tc.quic_delay;
    dials.faults->tcp_fail = tc.tcp_fail;
    dials.faults->quic_fail = tc.quic_fail;
    DnsOverHttps c(both.h3->URL(), nullptr, tc.prefer_h3, kSkipVerify, nullptr, "");
    auto r = Ask(c);
    ASSERT_TRUE(r) << r.error().Message();
    // Both servers are checked: the query must reach the chosen one once and the other not at all.
    EXPECT_EQ(both.h3->rec->requests.load(), tc.want_h3 ? 1 : 0);
    EXPECT_EQ(both.h2->rec->requests.load(), tc.want_h3 ? 0 : 1);
    if (!tc.prefer_h3) {
      // Default settings: no QUIC socket, no QUIC packet.
      EXPECT_FALSE(Contains(dials.Seen(), "listen udp"));
      EXPECT_EQ(both.h3->rec->connections.load(), 0);
    } else {
      // Every offer over QUIC names HTTP/3 alone.
      for (const auto& alpn : both.h3->Offered()) EXPECT_EQ(alpn, std::vector<std::string>{"h3"});
    }
  }
}

TEST(DoH3, AReusedConnectionThatIdledOutIsRetriedOnANewOne) {
  // An idle limit of 200 ms against a pause of 600 ms leaves a wide margin for the connection to
  // expire.
  H3Server srv(200 * lib::quic::kMillisecond);
  DnsOverHttps c(srv.URL(), nullptr, false, kH3Only, nullptr, "");
  ASSERT_TRUE(Ask(c));
  // Both ends let the connection idle out.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // The same client still holds the expired connection. The caller must get an answer, not the
  // error of the old connection.
  auto r = Ask(c, 0x42);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Id(), 0x42);
  // One connection for each query; a probe would have raised the count.
  EXPECT_EQ(srv.rec->connections.load(), 2);
}

}  // namespace
}  // namespace tarvok::dns
