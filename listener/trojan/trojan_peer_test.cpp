// Our Trojan client and server against Debian's trojan 1.16: its server
// for our client (TCP and UDP), its SOCKS5 client and its forwarding client
// (TCP with curl, UDP with kdig against dnsmasq) for our server; and
// against v2ray 4.34 in both roles, over TLS and over WebSocket in TLS (as
// its client, also with the server's ECH keys set).
// Everything runs on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "adapter/outbound/testing.h"
#include "adapter/outbound/trojan.h"
#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "component/ech/ech.h"
#include "constant/metadata.h"
#include "lib/runtime/test_util.h"
#include "lib/tls/ech.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "listener/trojan/server.h"

namespace tarvok::listener::trojan {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = common::net;
namespace testutil = common::testutil;
using adapter::outbound::testing::To;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

// True only when both lookups find something. Tests turn a false into a skip, so a machine without
// these programs reports no failure.
bool HavePeers() {
  return !testutil::FindProgram("trojan").empty() && !testutil::FindProgram("curl").empty();
}

// What cmd writes, run through the shell (bounded).
std::string Shell(const std::string& cmd) { return testutil::RunShell(cmd).output; }

// The certificate carries both the name and the loopback address, so it matches a client that
// names trojan.test in its hello as well as one that dials 127.0.0.1.
component::ca::testing::TestCert MakeServerCert() {
  return component::ca::testing::MakeCert(
      {.common_name = "trojan.test", .dns_names = {"trojan.test"}, .ip_addresses = {"127.0.0.1"}});
}

// trojan with the given configuration, ready once port accepts (TCP).
std::unique_ptr<testutil::PeerProcess> StartTrojan(const testutil::TempDir& dir, json::object config,
                                                   uint16_t port) {
  // Fills in a default only, so a caller that passes its own level keeps it: the forwarding client
  // below sets 0.
  if (!config.contains("log_level")) config["log_level"] = 1;
  // The configuration and the log have fixed names inside dir. Two trojan processes in one test
  // therefore need a directory each, or the second would overwrite the first one's files.
  auto path = dir.Write("trojan.json", json::serialize(config));
  auto p = std::make_unique<testutil::PeerProcess>(
      std::vector<std::string>{"trojan", "-c", path.string()}, dir.File("trojan.log"));
  // A port that never accepts marks the test failed but does not stop it, because gtest's fatal
  // ASSERT forms cannot be used in a function that returns a value. The process is handed back
  // either way, so the caller can still print its log.
  EXPECT_TRUE(p->WaitForTCPPort(port)) << p->Log();
  return p;
}

// An HTTP GET through c to the origin; the answer's text.
asio::awaitable<std::string> FetchThrough(std::shared_ptr<adapter::outbound::Trojan> c, net::Address origin) {
  // Failures come back as text instead of being asserted here: a dial error becomes the whole
  // answer, so the caller's search for "hello" fails and prints the reason.
  auto dial = c->DialContext({}, To(origin, constant::NetWork::kTCP));
  auto conn = co_await std::move(dial);
  if (!conn) co_return conn.error().Message();
  std::string req = "GET / HTTP/1.1\r\nHost: origin\r\n\r\n";
  // The write sees only a view of req, so req has to be a local of this coroutine that outlives
  // the awaited write.
  auto w = (*conn)->Write(std::as_bytes(std::span(req)));
  (void)co_await std::move(w);
  (void)(*conn)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  std::string got;
  std::vector<std::byte> buf(4096);
  // The response may arrive in several pieces, and an HTTP/1.1 server may keep the connection open
  // after it. The loop therefore stops at the body text and does not wait for the end of the
  // stream; a read error, the ten-second deadline included, also ends it.
  while (got.find("hello") == std::string::npos) {
    auto r = (*conn)->Read(buf);
    auto n = co_await std::move(r);
    if (!n) {
      // What was read before the error is kept, with a bar between it and the message, so a failed
      // test shows how far the answer got.
      got += "|" + n.error().Message();
      break;
    }
    // Only the first n bytes of the buffer belong to this read; the rest is left over from earlier
    // reads or still zero.
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*conn)->Close();
  co_return got;
}

TEST(TrojanPeer, OurClientThroughDebiansServer) {
  if (!HavePeers()) GTEST_SKIP() << "trojan or curl not installed";
  testutil::TempDir dir("trojan-peer");
  auto cert = MakeServerCert();
  auto cert_file = dir.Write("cert.pem", cert.pem);
  auto key_file = dir.Write("key.pem", cert.key_pem);
  testing::HelloOrigin origin;
  uint16_t port = testutil::FreeTCPPort();
  // trojan passes connections that are not valid Trojan to remote_addr and remote_port, and needs
  // an address there even if no such connection comes. The origin serves for that as well as being
  // the destination the client asks for.
  auto peer = StartTrojan(
      dir,
      {{"run_type", "server"},
       {"local_addr", "127.0.0.1"},
       {"local_port", port},
       {"remote_addr", "127.0.0.1"},
       {"remote_port", origin.Port()},
       {"password", json::array{"pw"}},
       {"ssl", {{"cert", cert_file.string()}, {"key", key_file.string()}, {"alpn", json::array{"http/1.1"}}}}},
      port);

  adapter::outbound::TrojanOption o;
  o.Name = "peer";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "pw";
  // The certificate is made for this test, so normal verification has nothing to check it against.
  o.SkipCertVerify = true;
  o.UDP = true;
  auto client = adapter::outbound::NewTrojan(o);
  ASSERT_TRUE(client) << client.error().Message();

  // TCP: an HTTP request through the server to the loopback origin.
  std::string answer = RunOn(SharedRuntime().Next(),
                             FetchThrough(*client, net::Address::IP("tcp", "127.0.0.1", origin.Port())));
  // The answer holds the status line and headers as well as the body, hence a search and not a
  // comparison.
  EXPECT_NE(answer.find("hello"), std::string::npos) << answer << peer->Log();

  // UDP: one association, two servers; each reply names its sender.
  listener::testing::Echo a(SOCK_DGRAM, "A:"), b(SOCK_DGRAM, "B:");
  // The two echo servers mark their replies "A:" and "B:", so a datagram delivered to the wrong
  // one shows in the text even if the reply's address looks right.
  auto replies = RunOn(SharedRuntime().Next(),
                       listener::testing::TwoDestinations(*client, a.Addr("udp"), b.Addr("udp")));
  EXPECT_EQ(replies, listener::testing::TwoDestinationsAnswered(a, b)) << peer->Log();
}

TEST(TrojanPeer, DebiansClientsThroughOurServer) {
  if (!HavePeers() || testutil::FindProgram("dnsmasq").empty() || testutil::FindProgram("kdig").empty()) {
    GTEST_SKIP() << "trojan, curl, dnsmasq or kdig not installed";
  }
  testutil::TempDir dir("trojan-peer");
  auto cert = MakeServerCert();
  auto tunnel = std::make_shared<testing::LiteralTunnel>();
  config::TrojanServer cfg;
  cfg.Enable = true;
  // Port 0 lets the system choose a free port; the real number is read back from AddrList once the
  // server listens. The peers get theirs from FreeTCPPort instead, since their configuration has
  // to name a port before they start.
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = std::vector<config::TrojanUser>{{"alice", "pw"}};
  cfg.Certificate = cert.pem;
  cfg.PrivateKey = cert.key_pem;
  auto server = New(tunnel, {}, cfg);
  ASSERT_TRUE(server) << server.error().Message();
  uint16_t port = (*server)->AddrList().at(0).Port();
  const json::object ssl = {{"verify", false}, {"verify_hostname", false}, {"sni", "trojan.test"}};

  // Its SOCKS5 client: curl through it to the loopback origin.
  testing::HelloOrigin origin;
  uint16_t socks = testutil::FreeTCPPort();
  testutil::TempDir client_dir("trojan-client");
  auto client = StartTrojan(client_dir,
                            {{"run_type", "client"},
                             {"local_addr", "127.0.0.1"},
                             {"local_port", socks},
                             {"remote_addr", "127.0.0.1"},
                             {"remote_port", port},
                             {"password", json::array{"pw"}},
                             {"ssl", ssl}},
                            socks);
  std::string body = Shell(fmt::format("curl -s -S --noproxy '' --max-time 10 --socks5-hostname 127.0.0.1:{} "
                                       "http://127.0.0.1:{}/ 2>&1",
                                       socks, origin.Port()));
  EXPECT_EQ(body, "hello") << client->Log();

  // Its forwarding client carries UDP: kdig to dnsmasq through our server.
  // dnsmasq binds TCP on its port too, which a test running beside this
  // one may hold: a port that turns out taken is traded for another.
  uint16_t dns_port = 0;
  testutil::TempDir dns_dir("trojan-dns");
  std::unique_ptr<testutil::PeerProcess> dnsmasq;
  // A process that does not come up is dropped by the reset below, which keeps the loop going; the
  // first one that answers ends it. The attempt number is part of the log name, so the logs of
  // failed tries survive.
  for (int attempt = 0; attempt < 5 && !dnsmasq; ++attempt) {
    dns_port = testutil::FreeUDPPort();
    dnsmasq = std::make_unique<testutil::PeerProcess>(
        std::vector<std::string>{"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                 "--bind-interfaces", "--listen-address=127.0.0.1", "--user=root",
                                 "--pid-file=" + dns_dir.File("dnsmasq.pid").string(),
                                 fmt::format("--port={}", dns_port), "--address=/forward.test/10.1.2.3"},
        dns_dir.File(fmt::format("dnsmasq-{}.log", attempt)));
    if (!dnsmasq->WaitForUDPPort(dns_port)) dnsmasq.reset();
  }
  ASSERT_TRUE(dnsmasq) << "dnsmasq found no free port in five tries";
  uint16_t forward = testutil::FreeTCPPort();
  testutil::TempDir forward_dir("trojan-forward");
  // This client relays whatever reaches its local port to the fixed target, so kdig can talk to it
  // as if it were the DNS server. StartTrojan waits for the TCP side of that port, while the query
  // below uses UDP.
  auto forwarder = StartTrojan(forward_dir,
                               {{"run_type", "forward"},
                                {"local_addr", "127.0.0.1"},
                                {"local_port", forward},
                                {"remote_addr", "127.0.0.1"},
                                {"remote_port", port},
                                {"target_addr", "127.0.0.1"},
                                {"target_port", dns_port},
                                {"password", json::array{"pw"}},
                                {"udp_timeout", 10},
                                {"log_level", 0},
                                {"ssl", ssl}},
                               forward);
  // UDP may lose a datagram, so kdig gets two retries of three seconds after its first try. With
  // +short it prints only the record data, which is why the expected text is the address and a
  // newline.
  std::string dig = Shell(fmt::format("kdig +short +notcp +time=3 +retry=2 @127.0.0.1 -p {} forward.test A 2>&1", forward));
  EXPECT_EQ(dig, "10.1.2.3\n") << forwarder->Log();
  // The server saw alice's stream and her datagrams.
  bool udp = false, tcp = false;
  // The conditional picks which of the two flags is set, so one pass over the records shows that
  // both kinds of traffic arrived, all of it under alice.
  for (const auto& m : tunnel->Records()) {
    EXPECT_EQ(m->InUser, "alice");
    (m->NetWork == constant::NetWork::kUDP ? udp : tcp) = true;
  }
  EXPECT_TRUE(tcp && udp);
  (void)(*server)->Close();
}

// v2ray's stream settings for Trojan over TLS, in WebSocket when ws.
json::object V2rayStream(bool ws, json::object tls) {
  json::object out{{"network", ws ? "ws" : "tcp"}, {"security", "tls"}, {"tlsSettings", std::move(tls)}};
  // The path has to equal the one our side uses, WsPath as the server and WSOpts.Path as the
  // client.
  if (ws) out["wsSettings"] = json::object{{"path", "/tj"}};
  return out;
}

// The name goes into both the configuration and the log file, so several runs can share one
// directory as long as their names differ. A "log" entry in the caller's configuration is
// replaced.
std::unique_ptr<testutil::PeerProcess> StartV2ray(const testutil::TempDir& dir, const std::string& name,
                                                  json::object config, uint16_t port) {
  config["log"] = json::object{{"loglevel", "warning"}};
  auto path = dir.Write(name + ".json", json::serialize(config));
  auto p = std::make_unique<testutil::PeerProcess>(std::vector<std::string>{"v2ray", "-config", path.string()},
                                                   dir.File(name + ".log"));
  EXPECT_TRUE(p->WaitForTCPPort(port)) << p->Log();
  return p;
}

TEST(TrojanV2rayPeer, V2rayClientThroughOurServer) {
  if (testutil::FindProgram("v2ray").empty() || testutil::FindProgram("curl").empty()) {
    GTEST_SKIP() << "v2ray or curl not installed";
  }
  testutil::TempDir dir("trojan-v2ray-client");
  auto cert = MakeServerCert();
  testing::HelloOrigin origin;
  // With ECH keys the engine's TLS serves a client that offers no ECH
  // through its outer hello, the WebSocket inside it.
  auto ech = lib::tls::GenerateECHKeyPair(7, "public.test", 32);
  ASSERT_TRUE(ech);
  // The name doubles as v2ray's file name, so it must be unique among the cases and usable in a
  // path.
  struct Case {
    std::string name;
    bool ws;
    bool ech;
  };
  for (const Case& c : {Case{"tls", false, false}, Case{"ws", true, false}, Case{"ws-ech", true, true}}) {
    SCOPED_TRACE(c.name);
    const bool ws = c.ws;
    auto tunnel = std::make_shared<testing::LiteralTunnel>();
    // Built anew for each case, so that a WebSocket path or ECH key set for one does not carry
    // over to the next.
    config::TrojanServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.Users = std::vector<config::TrojanUser>{{"alice", "pw"}};
    cfg.Certificate = cert.pem;
    cfg.PrivateKey = cert.key_pem;
    if (ws) cfg.WsPath = "/tj";
    if (c.ech) cfg.EchKey = component::ech::MarshalECHKeysPEM({{ech->config.raw, ech->private_key, false}});
    auto server = New(tunnel, {}, cfg);
    ASSERT_TRUE(server) << server.error().Message();
    uint16_t port = (*server)->AddrList().at(0).Port();
    uint16_t socks = testutil::FreeTCPPort();
    // Boost.JSON reads a braced list of string-keyed pairs as an object, so json::array is spelled
    // out wherever v2ray expects a list, even a list of one.
    auto client = StartV2ray(
        dir, c.name,
        {{"inbounds", json::array{{{"listen", "127.0.0.1"}, {"port", socks}, {"protocol", "socks"},
                                   {"settings", {{"udp", false}}}}}},
         {"outbounds",
          json::array{{{"protocol", "trojan"},
                       {"settings", {{"servers", json::array{{{"address", "127.0.0.1"}, {"port", port},
                                                              {"password", "pw"}}}}}},
                       {"streamSettings",
                        V2rayStream(ws, {{"serverName", "trojan.test"}, {"allowInsecure", true}})}}}}},
        socks);
    std::string body = Shell(fmt::format("curl -s -S --noproxy '' --max-time 10 --socks5-hostname 127.0.0.1:{} "
                                         "http://127.0.0.1:{}/ 2>&1",
                                         socks, origin.Port()));
    EXPECT_EQ(body, "hello") << client->Log();
    auto records = tunnel->Records();
    // One curl run makes one request, so there must be exactly one record. This check is fatal
    // because the next lines index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->InUser, "alice");
    EXPECT_EQ(records[0]->DstPort, origin.Port());
    (void)(*server)->Close();
  }
}

TEST(TrojanV2rayPeer, OurClientThroughV2raysServer) {
  if (testutil::FindProgram("v2ray").empty()) GTEST_SKIP() << "v2ray not installed";
  testutil::TempDir dir("trojan-v2ray-server");
  auto cert = MakeServerCert();
  auto cert_file = dir.Write("cert.pem", cert.pem);
  auto key_file = dir.Write("key.pem", cert.key_pem);
  testing::HelloOrigin origin;
  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "ws" : "tls");
    uint16_t port = testutil::FreeTCPPort();
    json::object tls{{"certificates", json::array{{{"certificateFile", cert_file.string()},
                                                   {"keyFile", key_file.string()}}}}};
    // The "freedom" outbound connects straight to the destination the Trojan request names, so an
    // answer from the origin proves that v2ray accepted the password and read the address.
    auto peer = StartV2ray(dir, ws ? "ws" : "tls",
                           {{"inbounds", json::array{{{"listen", "127.0.0.1"},
                                                      {"port", port},
                                                      {"protocol", "trojan"},
                                                      {"settings", {{"clients", json::array{{{"password", "pw"}}}}}},
                                                      {"streamSettings", V2rayStream(ws, tls)}}}},
                            {"outbounds", json::array{{{"protocol", "freedom"}}}}},
                           port);
    adapter::outbound::TrojanOption o;
    o.Name = "v2ray";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = "pw";
    // The dial goes to an IP address, so the name for the TLS hello is given separately.
    o.SNI = "trojan.test";
    o.SkipCertVerify = true;
    if (ws) {
      o.Network = "ws";
      o.WSOpts.Path = "/tj";
    }
    auto client = adapter::outbound::NewTrojan(o);
    ASSERT_TRUE(client) << client.error().Message();
    std::string answer =
        RunOn(SharedRuntime().Next(), FetchThrough(*client, net::Address::IP("tcp", "127.0.0.1", origin.Port())));
    EXPECT_NE(answer.find("hello"), std::string::npos) << answer << peer->Log();
  }
}

}  // namespace
}  // namespace tarvok::listener::trojan
