// Real clients against the front ends: curl in every proxy mode, and our own
// SOCKS5 UDP ASSOCIATE client resolving through dnsmasq.
#include <thread>

#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "component/auth/auth.h"
#include "component/ca/keypair.h"
#include "lib/runtime/test_util.h"
#include "listener/auth/auth.h"
#include "listener/http/testing.h"
#include "listener/mixed/mixed.h"
#include "listener/socks/socks.h"
#include "transport/socks5/addr.h"
#include "transport/socks5/socks5.h"

namespace tarvok::listener::mixed {
namespace {

namespace asio = boost::asio;

// Closes l and waits for its accept loop to end, so that it never runs on
// into the process's exit.
void CloseAndWait(const std::shared_ptr<http::Listener>& l) {
  (void)l->Close();
  // Polls for at most 500 times 10 ms, about 5 seconds, then returns even if the loop is still
  // running.
  for (int i = 0; i < 500 && l->Serving(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
using common::net::Address;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

// Returns only what the command printed, not its exit status, so callers add 2>&1 to see curl's
// errors in a mismatch. The 30 seconds leave room for two transfers at curl's own limit of 10
// seconds each.
std::string Shell(const std::string& cmd) {
  return common::testutil::RunShell(cmd, std::chrono::seconds(30)).output;
}

class CurlPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
    tunnel_ = std::make_shared<testing::DirectTunnel>();
  }
  // Pass "localhost" for the modes in which the proxy, not curl, resolves the name.
  std::string OriginURL(const char* host = "127.0.0.1") {
    return fmt::format("http://{}:{}/", host, origin_.Port());
  }
  testing::HelloOrigin origin_;
  // Shared by all the listeners of a test, so its records mix their connections; the inbound name
  // tells them apart.
  std::shared_ptr<testing::DirectTunnel> tunnel_;
};

TEST_F(CurlPeers, EveryProxyMode) {
  auto store = auth::NewAuthStore(component::auth::NewAuthenticator({{"alice", "s3cret"}}));
  http::AuthServer open{true, "127.0.0.1:0", auth::NilAuthStore()};
  http::AuthServer authed{true, "127.0.0.1:0", store};
  auto h = http::NewWithConfig(open, tunnel_, {});
  auto s = socks::NewWithConfig(open, tunnel_, {});
  auto m = mixed::NewWithConfig(open, tunnel_, {});
  // The name is what the record check at the end of the test looks for.
  auto ma = mixed::NewWithConfig(authed, tunnel_, {adapter::inbound::WithInName("authed")});
  ASSERT_TRUE(h && s && m && ma);
  // The empty --noproxy overrides a no_proxy variable in the environment, which could otherwise
  // make curl go straight to the loopback origin and pass without the proxy. With -s -S curl
  // prints no progress but still prints errors.
  const std::string curl = "curl -s -S --noproxy '' --max-time 10 ";
  // The table pairs curl's options with the exact output expected. Without -p an HTTP proxy gets
  // the request itself, with -p a CONNECT tunnel. The --socks4a and --socks5-hostname cases send
  // the name to the proxy. Missing credentials must give 407 and wrong ones 403, where -w prints
  // the status in place of the body.
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"-x http://" + (*h)->Address() + " " + OriginURL(), "hello"},
      {"-p -x http://" + (*h)->Address() + " " + OriginURL(), "hello"},
      {"--socks4 " + (*s)->Address() + " " + OriginURL(), "hello"},
      {"--socks4a " + (*s)->Address() + " " + OriginURL("localhost"), "hello"},
      {"--socks5 " + (*s)->Address() + " " + OriginURL(), "hello"},
      {"--socks5-hostname " + (*s)->Address() + " " + OriginURL("localhost"), "hello"},
      {"-x http://" + (*m)->Address() + " " + OriginURL(), "hello"},
      {"-p -x http://" + (*m)->Address() + " " + OriginURL(), "hello"},
      {"--socks5-hostname " + (*m)->Address() + " " + OriginURL("localhost"), "hello"},
      {"--socks4 " + (*m)->Address() + " " + OriginURL(), "hello"},
      {"--proxy-user alice:s3cret -x http://" + (*ma)->Address() + " " + OriginURL(), "hello"},
      {"--proxy-user alice:s3cret --socks5 " + (*ma)->Address() + " " + OriginURL(), "hello"},
      {"-o /dev/null -w '%{http_code}' -x http://" + (*ma)->Address() + " " + OriginURL(), "407"},
      {"-o /dev/null -w '%{http_code}' --proxy-user alice:bad -x http://" + (*ma)->Address() + " " +
           OriginURL(),
       "403"},
      // Two requests on one connection reuse it.
      {"-x http://" + (*h)->Address() + " " + OriginURL() + " " + OriginURL(), "hellohello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shell(curl + c.args + " 2>&1"), c.want) << c.args;
  }
  bool saw_user = false;
  // Accumulates over all records because those of the open listeners carry other names. One
  // connection with both the listener's name and the user is enough.
  for (const auto& r : tunnel_->Records()) saw_user |= r->InName == "authed" && r->InUser == "alice";
  EXPECT_TRUE(saw_user);
  for (auto* l : {&h, &s, &m, &ma}) CloseAndWait(**l);
}

TEST_F(CurlPeers, TLSFrontEnd) {
  // A fresh pair for each run. No authority known to curl has signed it, which is why
  // --proxy-insecure is needed below.
  auto kp = component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(kp);
  http::AuthServer tls{true, "127.0.0.1:0", auth::NilAuthStore()};
  tls.Certificate = kp->cert_pem;
  tls.PrivateKey = kp->key_pem;
  auto m = mixed::NewWithConfig(tls, tunnel_, {adapter::inbound::WithInName("tls")});
  ASSERT_TRUE(m) << m.error().Message();
  const std::string curl = "curl -s -S --noproxy '' --max-time 10 --proxy-insecure ";
  // The https scheme here belongs to the proxy: curl speaks TLS to the front end and sends the
  // plain HTTP request for the origin inside it. The next check does the same with a CONNECT
  // tunnel.
  EXPECT_EQ(Shell(curl + "-x https://" + (*m)->Address() + " " + OriginURL() + " 2>&1"), "hello");
  EXPECT_EQ(Shell(curl + "-p -x https://" + (*m)->Address() + " " + OriginURL() + " 2>&1"), "hello");
  CloseAndWait(*m);
  // A certificate that does not load fails the start.
  tls.Certificate = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
  // The failure must show when the listener is created, not when the first client connects.
  EXPECT_FALSE(mixed::NewWithConfig(tls, tunnel_, {adapter::inbound::WithInName("bad")}));
}

// Builds a query for the A record of a.x.test by hand: a 12-byte header with the id in network
// order, the recursion-desired flag and one question, then each label behind its length. With the
// root label, type and class the packet has 12 + 2 + 2 + 5 + 5 = 26 bytes.
std::vector<uint8_t> DNSQuery(uint16_t id) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string label : {"a", "x", "test"}) {
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

bool HasAnswer(std::span<const std::byte> reply) {
  static const std::byte want[] = {std::byte{192}, std::byte{0}, std::byte{2}, std::byte{1}};
  return reply.size() >= 16 && std::equal(reply.end() - 4, reply.end(), std::begin(want));
}

// One SOCKS5 UDP datagram to target through the relay; the decoded answer
// payload, or empty when none came within the bound.
asio::awaitable<std::vector<std::byte>> AskThroughRelay(std::shared_ptr<common::net::PacketConn> pc,
                                                        Address relay, std::string target,
                                                        std::vector<uint8_t> payload,
                                                        std::chrono::milliseconds wait) {
  auto pkt = transport::socks5::EncodeUDPPacket(transport::socks5::ParseAddr(target), payload);
  auto writing = pc->WriteTo(std::as_bytes(std::span(*pkt)), relay);
  (void)co_await std::move(writing);
  (void)pc->SetReadDeadline(common::net::DeadlineClock::now() + wait);
  std::vector<std::byte> buf(2048);
  auto reading = pc->ReadFrom(buf);
  auto r = co_await std::move(reading);
  // A timeout, another read error and an undecodable datagram all come out as empty. A check that
  // expects silence therefore takes the whole wait.
  if (!r) co_return std::vector<std::byte>{};
  auto d = transport::socks5::DecodeUDPPacket(
      std::span(reinterpret_cast<const uint8_t*>(buf.data()), r->size));
  if (!d) co_return std::vector<std::byte>{};
  auto p = std::as_bytes(d->payload);
  // Copied into a vector of its own because buf goes away with this coroutine.
  co_return std::vector<std::byte>(p.begin(), p.end());
}

// Walks through an association's life: silence before it exists, answers while it is up, silence
// for another host, silence again after its control connection closes. ok turns true only at the
// end, so the caller can tell a full run from one that stopped halfway; a failed expectation does
// not clear it.
asio::awaitable<void> UDPAssociateScenario(std::string socks_addr, uint16_t dns_port,
                                           std::shared_ptr<bool> ok) {
  auto ex = co_await asio::this_coro::executor;
  auto relay_ap = lib::netip::MustParseAddrPort(socks_addr);
  // The UDP relay has the same address and port as the SOCKS TCP listener, so one string gives
  // both.
  Address relay = Address::IP("udp", relay_ap);
  std::string dns = fmt::format("127.0.0.1:{}", dns_port);
  auto client = *common::net::ListenUDP(ex, Address::IP("udp", lib::netip::MustParseAddr("127.0.0.1"), 0));
  // A different loopback address, not just another port, so the stranger counts as another host.
  auto stranger = *common::net::ListenUDP(ex, Address::IP("udp", lib::netip::MustParseAddr("127.0.0.2"), 0));

  // No association yet: the relay ignores the datagram.
  auto ask_through_relay = AskThroughRelay(client, relay, dns, DNSQuery(1), std::chrono::milliseconds(300));
  auto before = co_await std::move(ask_through_relay);
  EXPECT_TRUE(before.empty());

  auto dialing = common::net::DialTCP(ex, Address::IP("tcp", relay_ap));
  auto control = *co_await std::move(dialing);
  auto associating = transport::socks5::ClientHandshake(
      control, transport::socks5::ParseAddr("0.0.0.0:0"), transport::socks5::kCmdUDPAssociate,
      std::nullopt);
  auto bound = co_await std::move(associating);

  EXPECT_TRUE(bound);
  // The answer from dnsmasq comes back through the association.
  std::vector<std::byte> answer;
  // UDP promises no delivery, so the question is repeated: at most 50 tries of 200 ms, about 10
  // seconds. The answer starts empty, so at least one try is made.
  for (int i = 0; i < 50 && !HasAnswer(answer); ++i) {
    auto answer_ask_through_relay = AskThroughRelay(client, relay, dns, DNSQuery(2), std::chrono::milliseconds(200));
    answer = co_await std::move(answer_ask_through_relay);
  }
  EXPECT_TRUE(HasAnswer(answer));
  // Another host is not the associated client.
  auto foreign_ask_through_relay = AskThroughRelay(stranger, relay, dns, DNSQuery(3), std::chrono::milliseconds(300));
  // Asked while the association is up and has just been shown to work, so silence here means the
  // sender was refused.
  auto foreign = co_await std::move(foreign_ask_through_relay);
  EXPECT_TRUE(foreign.empty());

  // The association ends with its control connection.
  (void)control->Close();
  // The server notices the closed control connection in its own time, so this polls for up to 5
  // seconds. It waits on a timer because a sleeping thread would block the executor this coroutine
  // runs on.
  for (int i = 0; i < 500 && socks::AssociationCount(relay_ap.Port()) != 0; ++i) {
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    auto waiting = t.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }
  EXPECT_EQ(socks::AssociationCount(relay_ap.Port()), 0u);
  // The same client that got answers before must now get none, so the relay's behaviour has
  // changed and not just its count.
  auto after_ask_through_relay = AskThroughRelay(client, relay, dns, DNSQuery(4), std::chrono::milliseconds(300));
  auto after = co_await std::move(after_ask_through_relay);
  EXPECT_TRUE(after.empty());
  (void)client->Close();
  (void)stranger->Close();
  *ok = true;
}

TEST_F(CurlPeers, UDPAssociateAgainstDnsmasq) {
  if (common::testutil::FindProgram("dnsmasq").empty()) GTEST_SKIP() << "dnsmasq not installed";
  common::testutil::TempDir dir("mixed-peer");
  // dnsmasq binds TCP on its port too, which a test running beside this
  // one may hold: a port that turns out taken is traded for another.
  uint16_t dns_port = 0;
  std::unique_ptr<common::testutil::PeerProcess> dnsmasq;
  for (int attempt = 0; attempt < 5; ++attempt) {
    dns_port = common::testutil::FreeUDPPort();
    // The --address option answers for x.test and the names below it, which covers a.x.test, and
    // --no-resolv keeps dnsmasq from asking upstream servers. Each attempt writes a log of its
    // own.
    dnsmasq = std::make_unique<common::testutil::PeerProcess>(
        std::vector<std::string>{"dnsmasq", "--no-daemon", fmt::format("--port={}", dns_port),
                                 "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                                 "--no-hosts", "--address=/x.test/192.0.2.1", "--pid-file=",
                                 "--user=root"},
        dir.File(fmt::format("dnsmasq-{}.log", attempt)));
    if (dnsmasq->WaitForUDPPort(dns_port)) break;
    // Leaves the pointer null after a failed attempt, so the assertion below catches the case
    // where all five failed.
    dnsmasq.reset();
  }
  ASSERT_TRUE(dnsmasq) << "dnsmasq found no free port in five tries";
  http::AuthServer open{true, "127.0.0.1:0", auth::NilAuthStore()};
  auto s = socks::NewWithConfig(open, tunnel_, {});
  ASSERT_TRUE(s);
  // Must follow the TCP listener: that one was asked for port 0, and only its Address() tells the
  // port the relay has to share.
  auto u = socks::NewUDP((*s)->Address(), tunnel_, {});
  ASSERT_TRUE(u) << u.error().Message();
  // Shared with the coroutine, so the flag stays valid whichever side finishes last.
  auto ok = std::make_shared<bool>(false);
  // The waits inside add up to about 16 seconds at worst (three of 0.3, up to 10 for the answer,
  // up to 5 for the close), well under this bound.
  RunOn(SharedRuntime().Next(), UDPAssociateScenario((*s)->Address(), dns_port, ok),
        std::chrono::seconds(60));
  EXPECT_TRUE(*ok);
  (void)(*u)->Close();
  CloseAndWait(*s);
}

}  // namespace
}  // namespace tarvok::listener::mixed
