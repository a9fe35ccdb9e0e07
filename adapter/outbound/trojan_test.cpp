/*
 * Checks what NewTrojan derives from its options and how a failed dial reports itself. The first
 * two tests only build adapters and inspect the server name, address, ALPN plan or error; the last
 * dials a closed loopback port.
 */
#include "adapter/outbound/trojan.h"

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "constant/metadata.h"

namespace tarvok::adapter::outbound {
namespace {

namespace net = common::net;
using net::testing::Await;
using net::testing::Worker;

// Smallest option set the tests start from; each test changes only the fields it is about.
TrojanOption Option(std::string server = "127.0.0.1", int port = 443) {
  TrojanOption o;
  o.Name = "tj";
  o.Server = std::move(server);
  o.Port = port;
  o.Password = "pw";
  return o;
}

TEST(TrojanClient, ServerNameAndALPN) {
  // SNI falls back to the server, an IP literal included.
  for (std::string server : {"127.0.0.1", "a.test", "::1"}) {
    auto t = NewTrojan(Option(server));
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ((*t)->Option().SNI, server);
  }
  auto o = Option();
  o.SNI = "b.test";
  EXPECT_EQ((*NewTrojan(o))->Option().SNI, "b.test");
  // The address brackets an IPv6 literal, while the server name checked above keeps it bare as
  // "::1".
  EXPECT_EQ((*NewTrojan(Option("::1", 8443)))->Addr(), "[::1]:8443");

  // The ALPN list of the TLS hello: per carrier unless configured, an
  // empty list kept empty.
  struct Case {
    std::string network;
    std::optional<std::vector<std::string>> alpn;
    std::vector<std::string> want;
  };
  // Absent and empty lists differ: with no network set, nullopt gives h2 and http/1.1, but an
  // empty vector gives no protocols. WebSocket defaults to http/1.1 alone.
  const Case cases[] = {
      {"", std::nullopt, {"h2", "http/1.1"}},
      {"tcp", std::nullopt, {"h2", "http/1.1"}},
      {"ws", std::nullopt, {"http/1.1"}},
      {"", std::vector<std::string>{"x", "h2"}, {"x", "h2"}},
      {"ws", std::vector<std::string>{"x"}, {"x"}},
      {"", std::vector<std::string>{}, {}},
  };
  for (const auto& c : cases) {
    auto opt = Option();
    opt.Network = c.network;
    opt.ALPN = c.alpn;
    auto t = NewTrojan(opt);
    ASSERT_TRUE(t) << t.error().Message();
    const CarrierPlan& plan = (*t)->Chain().Plan();
    // The WebSocket carrier keeps its list in ws_tls_base, the others in tls_config, so the
    // network decides which one is compared.
    EXPECT_EQ(c.network == "ws" ? plan.ws_tls_base.next_protos : plan.tls_config.NextProtos, c.want)
        << c.network;
  }
}

TEST(TrojanClient, ShadowsocksLayerOptions) {
  struct Case {
    const char* name;
    TrojanSSOption ss;
    std::string error;  // empty: the adapter is made
  };
  // The same unknown method, rot13, passes while the layer is off and fails once it is on, which
  // shows that Enabled gates the checks. Method names match in either case.
  const Case cases[] = {
      {"off, nothing set", {false, "", ""}, ""},
      {"off, ignored whatever it holds", {false, "rot13", ""}, ""},
      {"on without a password", {true, "", ""}, "empty password"},
      {"on, the default method", {true, "", "ssp"}, ""},
      {"on, a method in mixed case", {true, "aes-256-GCM", "ssp"}, ""},
      {"on, upper case", {true, "CHACHA20-IETF-POLY1305", "ssp"}, ""},
      {"on, an unknown method", {true, "rot13", "ssp"}, "cipher not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Option();
    o.SSOpts = c.ss;
    auto t = NewTrojan(o);
    if (c.error.empty()) {
      EXPECT_TRUE(t) << t.error().Message();
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.error);
    }
  }
}

TEST(TrojanClient, ConnectErrorKeepsItsCause) {
  // A port nothing listens on.
  Worker w;
  uint16_t port = 0;
  {
    // Port 0 lets the system pick a free port; closing the listener after noting its number leaves
    // a port that refuses connections.
    auto l = net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
    ASSERT_TRUE(l);
    port = (*l)->Addr().Port();
    (void)(*l)->Close();
  }
  auto t = NewTrojan(Option("127.0.0.1", port));
  ASSERT_TRUE(t);
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "a.test";
  m->DstPort = 80;
  auto dial = Await(w.ex(), (*t)->DialContext({}, m));
  ASSERT_FALSE(dial);
  // The prefix names the Trojan server, not the a.test:80 destination, since the TCP dial to the
  // server is what fails.
  EXPECT_TRUE(dial.error().Message().starts_with(fmt::format("127.0.0.1:{} connect error: ", port)))
      << dial.error().Message();
  // Exactly one cause must remain attached, and the text must be the prefix followed by that
  // cause's own message, with nothing added between.
  ASSERT_EQ(dial.error().Causes().size(), 1u);
  EXPECT_EQ(dial.error().Message(),
            fmt::format("127.0.0.1:{} connect error: {}", port, dial.error().Causes()[0].Message()));
}

}  // namespace
}  // namespace tarvok::adapter::outbound
