// core with a REALITY-guarded mixed listener and an ECH-keyed HTTP listener
// from config.yaml. Our REALITY client (GetRealityConn) fetches a loopback
// page over SOCKS5 inside the tunnel; with another key it lands on the
// camouflage site (nghttpd), which logs the fallback's GET. Through it all
// neither the REALITY private key nor the ECH keys appear in core's log,
// the control channel's replies and events, or the REST controller's
// answers.
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/convert/base64.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/ech/ech.h"
#include "component/tls/fingerprint.h"
#include "component/tls/reality.h"
#include "lib/crypto/kex.h"
#include "lib/tls/ech.h"
#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

constexpr const char* kServerName = "camouflage.test";

std::string Raw(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<component::tls::UConn>>> DialReality(
    boost::asio::any_io_executor ex, uint16_t port, component::tls::RealityConfig rc) {
  auto dialing = common::net::DialTCP(ex, common::net::Address::IP("tcp", "127.0.0.1", port));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return lib::runtime::Fail(conn.error());
  auto cfg = std::make_shared<lib::tls::Config>();
  cfg->server_name = kServerName;
  auto handshaking = component::tls::GetRealityConn(lib::runtime::Context::Background(), *conn,
                                                    component::tls::HelloChromeAuto(), cfg, rc);
  auto got = co_await std::move(handshaking);
  // After a failed authentication the connection is the fallback's.
  if (!got && !component::tls::HandedToFallback(got.error())) (void)(*conn)->Close();
  co_return got;
}

// SOCKS5 by hand inside the tunnel, then one GET to the origin.
boost::asio::awaitable<std::string> FetchOverSocks(std::shared_ptr<component::tls::UConn> c, uint16_t origin) {
  const uint8_t request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(origin >> 8),
                             static_cast<uint8_t>(origin & 0xff)};
  auto greeting = c->Write(std::as_bytes(std::span(request)));
  if (auto sent = co_await std::move(greeting); !sent) co_return "socks: " + sent.error().Message();
  auto replies = common::net::testing::ReadN(c, 2 + 10);
  auto head = co_await std::move(replies);
  if (head.size() != 12 || head[1] != 0 || head[3] != 0) co_return "socks reply: " + head;
  static constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: origin\r\n\r\n";
  auto writing = c->Write(std::as_bytes(std::span(kGet.data(), kGet.size())));
  (void)co_await std::move(writing);
  auto all = common::net::testing::ReadAll(c);
  auto got = co_await std::move(all);
  co_return got.data;
}

TEST(Engine, RealityAndECHListenersFromConfigKeepTheirKeys) {
  namespace testutil = common::testutil;
  if (testutil::FindProgram("nghttpd").empty()) GTEST_SKIP() << "nghttpd (nghttp2-server) not installed";
  TempDir home, site_dir;
  Origin origin;
  auto ca = component::ca::testing::MakeCA("camouflage root");
  auto leaf = component::ca::testing::MakeLeaf(ca, {kServerName, "public.test"});
  const uint16_t site_port = FreePort();
  std::ofstream(site_dir.File("key.pem")) << leaf.key_pem;
  std::ofstream(site_dir.File("cert.pem")) << leaf.pem;
  // Line-buffered: its log is read while it runs.
  testutil::PeerProcess site({"stdbuf", "-oL", "nghttpd", "-v", "-a", "127.0.0.1", std::to_string(site_port), site_dir.File("key.pem"),
                              site_dir.File("cert.pem")},
                             site_dir.File("nghttpd.log"));
  ASSERT_TRUE(site.WaitForTCPPort(site_port)) << site.Log();

  auto reality_key = lib::crypto::X25519GenerateKey();
  ASSERT_TRUE(reality_key);
  const std::string private_key = common::convert::EncodeBase64URLRaw(Raw(reality_key->private_key));
  // A key of the wrong size: its listener fails, and says so without it.
  const std::string short_key = common::convert::EncodeBase64URLRaw(std::string(31, 'q'));
  auto ech = lib::tls::GenerateECHKeyPair(7, "public.test", 32);
  ASSERT_TRUE(ech);
  const std::string ech_pem = component::ech::MarshalECHKeysPEM({{ech->config.raw, ech->private_key, false}});
  // The PEM's first base64 line holds the start of the private key.
  const std::string ech_line = ech_pem.substr(ech_pem.find('\n') + 1, 40);
  std::ofstream(home.File("ech-cert.pem")) << leaf.pem;
  std::ofstream(home.File("ech-key.pem")) << leaf.key_pem;
  std::string ech_block;
  for (size_t at = 0; at < ech_pem.size();) {
    size_t end = ech_pem.find('\n', at);
    if (end == std::string::npos) end = ech_pem.size();
    ech_block += "      " + ech_pem.substr(at, end - at) + "\n";
    at = end + 1;
  }

  const uint16_t reality_port = FreePort(), ech_port = FreePort(), bad_port = FreePort(), api = FreePort();
  WriteConfig(home, fmt::format(R"(
bind-address: 127.0.0.1
allow-lan: true
log-level: debug
ipv6: false
external-controller: 127.0.0.1:{}
secret: s3cret
rules:
  - MATCH,DIRECT
listeners:
  - name: reality-in
    type: mixed
    listen: 127.0.0.1
    port: {}
    reality-config:
      dest: 127.0.0.1:{}
      private-key: {}
      short-id: [abcd]
      server-names: [{}]
      max-time-difference: 60000000
  - name: reality-bad
    type: mixed
    listen: 127.0.0.1
    port: {}
    reality-config:
      dest: 127.0.0.1:{}
      private-key: {}
  - name: ech-in
    type: http
    listen: 127.0.0.1
    port: {}
    certificate: ech-cert.pem
    private-key: ech-key.pem
    ech-key: |
{})",
                                api, reality_port, site_port, private_key, kServerName, bad_port, site_port,
                                short_key, ech_port, ech_block));
  ASSERT_TRUE(component::ca::AddCertificate(ca.pem));
  {
    Core core(home);
    StartEngine(core, home);
    ASSERT_TRUE(WaitPort(reality_port, true)) << core.Log();
    ASSERT_TRUE(WaitPort(ech_port, true)) << core.Log();
    ASSERT_TRUE(WaitPort(api, true)) << core.Log();

    common::net::testing::Worker w;
    component::tls::RealityConfig rc;
    std::copy(reality_key->public_key.begin(), reality_key->public_key.end(), rc.PublicKey.begin());
    rc.ShortID = {0xab, 0xcd};
    auto conn = common::net::testing::Await(w.ex(), DialReality(w.ex(), reality_port, rc), 60s);
    ASSERT_TRUE(conn) << conn.error().Message() << core.Log();
    std::string page = common::net::testing::Await(w.ex(), FetchOverSocks(*conn, origin.port()), 60s);
    EXPECT_NE(page.find("hello from origin"), std::string::npos) << page << core.Log();
    (void)(*conn)->Close();

    rc.PublicKey[3] ^= 0x40;
    auto wrong = common::net::testing::Await(w.ex(), DialReality(w.ex(), reality_port, rc), 60s);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(Is(wrong.error(), component::tls::ErrRealityAuthenticationFailed())) << wrong.error().Message();
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
      seen = site.Log().find("cookie: padding=0") != std::string::npos;
      if (!seen) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(seen) << site.Log();

    // What people can see: every reply and event so far, the REST
    // controller's configuration and connections, the log.
    std::string shown;
    for (const char* method : {"getConnections", "getProxies", "getTraffic", "getTotalTraffic"}) {
      shown += json::serialize(core.Reply(method));
    }
    for (const auto& e : core.events) shown += e;
    for (const char* route : {"/configs", "/connections", "/proxies", "/rules"}) {
      shown += Curl(fmt::format("-H 'Authorization: Bearer s3cret' http://127.0.0.1:{}{}", api, route));
    }
    EXPECT_NE(shown.find("\"mode\""), std::string::npos) << "the controller answered: " << shown;
    EXPECT_EQ(core.Call("stopListener"), json::value(true));
    std::string log = core.Log();
    EXPECT_NE(log.find("reality-bad"), std::string::npos) << "the bad listener's failure is logged: " << log;
    for (const std::string* secret : {&private_key, &short_key, &ech_line}) {
      EXPECT_EQ(shown.find(*secret), std::string::npos) << *secret;
      EXPECT_EQ(log.find(*secret), std::string::npos) << *secret;
    }
    std::ifstream err_in(home.File("stderr"));
    std::string err((std::istreambuf_iterator<char>(err_in)), {});
    for (const std::string* secret : {&private_key, &short_key, &ech_line}) {
      EXPECT_EQ(err.find(*secret), std::string::npos) << *secret;
    }
  }
  component::ca::ResetCertificate();
}

// Connections whose TLS handshake the camouflage site finished (it then
// sends its SETTINGS), and those of them that carried a GET, by nghttpd's
// connection ids. The port probe before the test never gets that far.
std::pair<std::set<std::string>, std::set<std::string>> SiteConnections(const std::string& log) {
  std::set<std::string> all, with_get;
  static const std::regex kLine(R"(\[id=(\d+)\][^\n]*)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine); it != std::sregex_iterator();
       ++it) {
    if (it->str().find("send SETTINGS frame") != std::string::npos) all.insert((*it)[1]);
    if (it->str().find(":method: GET") != std::string::npos) with_get.insert((*it)[1]);
  }
  return {all, with_get};
}

// Two cores: one holds a vless proxy with the wrong REALITY key, the other
// the REALITY server in front of a real site (nghttpd). Every connection the
// site accepts through the pass-through is the client's own failed
// handshake, and must carry the browser-like GET: nobody may close the
// connection under the fallback that owns it.
TEST(Engine, EveryFallbackOfAWrongKeyProxyReachesTheSite) {
  namespace testutil = common::testutil;
  if (testutil::FindProgram("nghttpd").empty())
    GTEST_SKIP() << "nghttpd (nghttp2-server) not installed";
  TempDir client_home, server_home, site_dir;
  auto ca = component::ca::testing::MakeCA("camouflage root");
  auto leaf = component::ca::testing::MakeLeaf(ca, {kServerName});
  const uint16_t site_port = FreePort();
  std::ofstream(site_dir.File("key.pem")) << leaf.key_pem;
  std::ofstream(site_dir.File("cert.pem")) << leaf.pem;
  testutil::PeerProcess site(
      {"stdbuf", "-oL", "nghttpd", "-v", "-a", "127.0.0.1", std::to_string(site_port),
       site_dir.File("key.pem"), site_dir.File("cert.pem")},
      site_dir.File("nghttpd.log"));
  ASSERT_TRUE(site.WaitForTCPPort(site_port)) << site.Log();

  auto key = lib::crypto::X25519GenerateKey();
  auto other = lib::crypto::X25519GenerateKey();
  ASSERT_TRUE(key && other);
  const uint16_t vless_port = FreePort(), mixed = FreePort();
  WriteConfig(server_home,
              fmt::format(R"(
bind-address: 127.0.0.1
ipv6: false
rules:
  - MATCH,DIRECT
listeners:
  - name: reality-vless
    type: vless
    listen: 127.0.0.1
    port: {}
    users: [{{username: u, uuid: reality user}}]
    reality-config:
      dest: 127.0.0.1:{}
      private-key: {}
      short-id: [abcd]
      server-names: [{}]
)",
                          vless_port, site_port,
                          common::convert::EncodeBase64URLRaw(Raw(key->private_key)), kServerName));
  std::string ca_block;
  for (size_t at = 0; at < ca.pem.size();) {
    size_t end = ca.pem.find('\n', at);
    if (end == std::string::npos) end = ca.pem.size();
    ca_block += "      " + ca.pem.substr(at, end - at) + "\n";
    at = end + 1;
  }
  WriteConfig(client_home,
              fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
tls:
  custom-certifactes:
    - |
{}proxies:
  - {{name: wrong-key, type: vless, server: 127.0.0.1, port: {}, uuid: reality user, tls: true,
     servername: {}, client-fingerprint: chrome, reality-opts: {{public-key: {}, short-id: abcd}}}}
rules:
  - MATCH,wrong-key
)",
                          mixed, ca_block, vless_port, kServerName,
                          common::convert::EncodeBase64URLRaw(Raw(other->public_key))));
  Core server(server_home);
  StartEngine(server, server_home);
  ASSERT_TRUE(WaitPort(vless_port, true)) << server.Log();
  Core client(client_home);
  StartEngine(client, client_home);
  ASSERT_TRUE(WaitPort(mixed, true)) << client.Log();

  // Twenty requests at once; each ends in failed dials, each dial in one
  // handshake with the site.
  Shell(
      fmt::format("for i in $(seq 20); do curl -s --noproxy '' --max-time 4 -x http://127.0.0.1:{} "
                  "http://127.0.0.1:1/ >/dev/null 2>&1 & done; wait",
                  mixed));
  std::set<std::string> all, with_get;
  for (int i = 0; i < 200; ++i) {
    std::tie(all, with_get) = SiteConnections(site.Log());
    if (all.size() >= 20 && all == with_get) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(all.size(), 20u) << site.Log();
  std::vector<std::string> missing;
  std::set_difference(all.begin(), all.end(), with_get.begin(), with_get.end(),
                      std::back_inserter(missing));
  std::string lines;
  if (!missing.empty()) {
    std::istringstream in(site.Log());
    for (std::string line; std::getline(in, line);) {
      if (line.find("[id=" + missing.front() + "]") != std::string::npos) lines += line + "\n";
    }
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << all.size()
                               << " connections never carried the fallback's GET, as id "
                               << (missing.empty() ? "" : missing.front()) << ":\n"
                               << lines;
}

// A REALITY listener whose Dest is its own address: a client that fails
// the check is passed on once, and the connection that comes back, being
// the engine's own, goes no further (it used to go round without end).
TEST(Engine, RealityPassThroughIntoItsOwnListenerStops) {
  TempDir home;
  auto key = lib::crypto::X25519GenerateKey();
  ASSERT_TRUE(key);
  const uint16_t port = FreePort();
  WriteConfig(home, fmt::format(R"(
bind-address: 127.0.0.1
ipv6: false
rules:
  - MATCH,DIRECT
listeners:
  - name: reality-self
    type: mixed
    listen: 127.0.0.1
    port: {0}
    reality-config:
      dest: 127.0.0.1:{0}
      private-key: {1}
      short-id: [abcd]
      server-names: [{2}]
)",
                                port, common::convert::EncodeBase64URLRaw(Raw(key->private_key)),
                                kServerName));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(port, true)) << core.Log();
  // Any TLS client without the key fails the check.
  Shell(fmt::format(
      "curl -s -k --noproxy '' --max-time 3 --resolve {0}:{1}:127.0.0.1 https://{0}:{1}/ "
      ">/dev/null 2>&1",
      kServerName, port));
  std::this_thread::sleep_for(1s);
  const std::string dest = fmt::format("127.0.0.1:{}", port);
  const std::string log = core.Log();
  size_t hops = 0;
  for (size_t at = log.find("--> " + dest); at != std::string::npos;
       at = log.find("--> " + dest, at + 1))
    ++hops;
  EXPECT_GE(hops, 1u) << log;
  EXPECT_LE(hops, 4u) << log.substr(0, 4000);
  EXPECT_NE(log.find("[REALITY] pass-through to " + dest +
                     " refused: reject loopback connection to: " + dest),
            std::string::npos)
      << log.substr(0, 4000);
  EXPECT_EQ(core.Call("stopListener"), json::value(true));
}

}  // namespace
}  // namespace tarvok::tests
