// A mixed inbound with reality-config, from its configuration text: our
// REALITY client reaches a loopback web page over SOCKS5 inside the
// tunnel; with a wrong key it lands on the camouflage site (nghttpd).
#include <gtest/gtest.h>

#include "common/structure/json.h"
#include "common/testutil/peer.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "lib/yaml/yaml.h"
#include "adapter/inbound/inbound.h"
#include "listener/echo_testing.h"
#include "listener/inbound/local.h"
#include "listener/inbound/option_config.h"
#include "listener/inbound/parser.h"
#include "listener/tls/reality/reality_testing.h"
#include "transport/socks5/socks5.h"

namespace tarvok::listener::inbound {
namespace {

using namespace std::chrono_literals;
namespace testutil = common::testutil;
using common::net::testing::Await;
using common::net::testing::Worker;
using listener::tls::reality::testing::kServerName;
using listener::tls::reality::testing::Key;
using listener::tls::reality::testing::KeyText;

// Sends one HTTP request through a SOCKS5 CONNECT (command 1) made inside the tunnel and returns
// what was read. A failed handshake comes back as text starting with "socks: ", so the caller's
// search for the page fails and prints the reason.
boost::asio::awaitable<std::string> FetchOverSocks(std::shared_ptr<component::tls::UConn> tunnel, uint16_t port) {
  auto handshake = transport::socks5::ClientHandshake(
      tunnel, transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(port)), 1, std::nullopt);
  auto bound = co_await std::move(handshake);
  if (!bound) co_return "socks: " + bound.error().Message();
  // Static storage keeps the request bytes valid while the write is suspended.
  static constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: page\r\n\r\n";
  auto writing = tunnel->Write(std::as_bytes(std::span(kGet.data(), kGet.size())));
  (void)co_await std::move(writing);
  auto all = common::net::testing::ReadAll(tunnel);
  auto got = co_await std::move(all);
  co_return got.data;
}

// Runs the same inbound against two clients, one with the right public key and one with a wrong
// key. The first must reach the page, the second must end up at nghttpd. The site is started
// before the inbound because reality-config names its port as dest.
TEST(RealityInbound, MixedFromConfigServesTunnelsAndCamouflage) {
  if (testutil::FindProgram("nghttpd").empty()) GTEST_SKIP() << "nghttpd (nghttp2-server) not installed";
  testutil::TempDir dir("reality-inbound");
  auto ca = component::ca::testing::MakeCA("camouflage root");
  auto leaf = component::ca::testing::MakeLeaf(ca, {kServerName});
  // The certificate store is shared by the whole process, so ResetCertificate clears this root
  // again at the end.
  ASSERT_TRUE(component::ca::AddCertificate(ca.pem));
  uint16_t site_port = testutil::FreeTCPPort();
  // Line-buffered: its log is read while it runs.
  testutil::PeerProcess site({"stdbuf", "-oL", "nghttpd", "-v", "-a", "127.0.0.1", std::to_string(site_port),
                              dir.Write("key.pem", leaf.key_pem).string(), dir.Write("cert.pem", leaf.pem).string()},
                             dir.File("nghttpd.log"));
  ASSERT_TRUE(site.WaitForTCPPort(site_port)) << site.Log();

  auto ex = lib::runtime::Runtime::Default().Next();
  auto page_ln = *common::net::ListenTCP(ex, common::net::Address::IP("tcp", "127.0.0.1", 0));
  // Serves the page in the background on the runtime's executor; closing page_ln at the end stops
  // further accepts.
  boost::asio::co_spawn(ex, listener::testing::OnePagePerConnection(page_ln), boost::asio::detached);

  // The port must be known before the inbound exists, since it is written into the configuration
  // text.
  uint16_t port = testutil::FreeTCPPort();
  auto yaml = lib::yaml::Parse(fmt::format(R"(
name: reality-in
type: mixed
listen: 127.0.0.1
port: {}
reality-config:
  dest: 127.0.0.1:{}
  private-key: {}
  short-id: [abcd]
  server-names: [{}]
  max-time-difference: 60000000
)",
                                           port, site_port, KeyText(Key()), kServerName));
  ASSERT_TRUE(yaml) << yaml.error().Message();
  auto in = ParseListener(yaml->as_object());
  ASSERT_TRUE(in) << in.error().Message();
  // The settings as shown to people keep the key to themselves.
  auto option = std::dynamic_pointer_cast<const OptionConfig<MixedOption>>((*in)->Config());
  ASSERT_TRUE(option);
  std::string shown = common::structure::ToRedactedJsonText(option->option());
  // The private key is in the configuration, so finding its text in the shown form would mean the
  // secret mark was lost.
  EXPECT_EQ(shown.find(KeyText(Key())), std::string::npos) << shown;
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  ASSERT_TRUE((*in)->Listen(tunnel));

  adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("127.0.0.0/8")});
  Worker w;
  auto addr = common::net::Address::IP("tcp", "127.0.0.1", port);
  component::tls::RealityConfig rc;
  rc.PublicKey = Key().pub;
  // The two bytes ab cd are the hex short-id "abcd" from the configuration.
  rc.ShortID = {0xab, 0xcd};
  auto conn = Await(w.ex(), listener::tls::reality::testing::Fixture::DialOn(w.ex(), addr, rc), 60s);
  ASSERT_TRUE(conn) << conn.error().Message();
  std::string page = Await(w.ex(), FetchOverSocks(*conn, page_ln->Addr().Port()), 60s);
  EXPECT_NE(page.find("hello world"), std::string::npos) << page;

  // Flips a single bit, so the key keeps its length and only its value is wrong.
  rc.PublicKey[1] ^= 0x10;
  auto wrong = Await(w.ex(), listener::tls::reality::testing::Fixture::DialOn(w.ex(), addr, rc), 60s);
  ASSERT_FALSE(wrong);
  // The particular error matters: a refused connection or a timeout would also fail the dial
  // without showing that authentication was what failed.
  EXPECT_TRUE(Is(wrong.error(), component::tls::ErrRealityAuthenticationFailed())) << wrong.error().Message();
  // The proof is in nghttpd's log, written by another process with some delay. The loop looks up
  // to 200 times, 50 ms apart, about 10 seconds in all.
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = site.Log().find("cookie: padding=0") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen) << site.Log();
  (void)(*in)->Close();
  (void)page_ln->Close();
  component::ca::ResetCertificate();
}

}  // namespace
}  // namespace tarvok::listener::inbound
