// core as its own multiplexing Shadowsocks client and server: an "ss" proxy
// whose "smux" map multiplexes its connections, and a Shadowsocks listener
// of the same process that takes the sessions apart. curl goes through the
// mixed port and kdig's queries through a UDP port forward; both ride the
// one session, and the control channel lists the streams.
#include <gtest/gtest.h>

#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

struct MuxRow {
  const char* protocol;
  bool padding;
};

class EngineMux : public ::testing::TestWithParam<MuxRow> {};

TEST_P(EngineMux, ShadowsocksSessionCarriesCurlAndDns) {
  const MuxRow row = GetParam();
  Origin origin;
  Dnsmasq upstream({"/mux.test/10.20.30.41"});
  TempDir home;
  Ports p;
  const uint16_t ss = FreeTCPAndUDPPort(), forward = FreePort(SOCK_DGRAM);
  const char* padding = row.padding ? "true" : "false";
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
proxies:
  - name: ss-mux
    type: ss
    server: 127.0.0.1
    port: {}
    cipher: aes-256-gcm
    password: mux-secret
    udp: true
    smux: {{enabled: true, protocol: {}, padding: {}, statistic: true}}
rules:
  - IN-NAME,ss-in,DIRECT
  - MATCH,ss-mux
listeners:
  - {{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: mux-secret, udp: true, mux-option: {{padding: {}}}}}
  - {{name: f, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}'}}
)",
                                p.mixed, ss, row.protocol, padding, ss, padding, forward,
                                upstream.port()));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();
  ASSERT_TRUE(WaitPort(ss, true)) << core.Log();

  // The JSON of the proxy says it multiplexes.
  auto proxies = core.Call("getProxies");
  ASSERT_TRUE(proxies.is_object()) << proxies;
  ASSERT_TRUE(proxies.as_object().contains("ss-mux")) << proxies;
  EXPECT_EQ(proxies.at("ss-mux").at("smux"), json::value(true)) << proxies.at("ss-mux");

  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", p.mixed, url)), "hello from origin")
        << core.Log();
  }
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} -o /dev/null -w %{{size_download}} {}big",
                             p.mixed, url)),
            std::to_string(256 * 1024))
      << core.Log();
  EXPECT_EQ(Shell(fmt::format("kdig +short +time=3 +retry=2 @127.0.0.1 -p {} mux.test A 2>&1",
                              forward)),
            "10.20.30.41\n")
      << core.Log();

  // A transfer held open is listed twice: the client's connection through
  // the proxy, and the server side's stream from its listener going DIRECT;
  // with "statistic" the session's own connection is listed too.
  std::thread slow([&] { (void)Curl(fmt::format("-x http://127.0.0.1:{} {}slow", p.mixed, url)); });
  bool through_proxy = false, out_of_listener = false, session = false;
  json::value conns;
  for (int i = 0; i < 500 && !(through_proxy && out_of_listener && session); ++i) {
    conns = json::parse(core.Call("getConnections").as_string());
    through_proxy = out_of_listener = session = false;
    if (conns.at("connections").is_array()) {
      for (const auto& c : conns.at("connections").as_array()) {
        session = session || c.at("metadata").at("host") == json::value("sp.mux.sing-box.arpa");
        if (c.at("metadata").at("destinationPort") != json::value(std::to_string(origin.port()))) continue;
        const auto& chains = c.at("chains").as_array();
        for (const auto& hop : chains) through_proxy = through_proxy || hop == json::value("ss-mux");
        out_of_listener = out_of_listener || c.at("metadata").at("inboundName") == json::value("ss-in");
      }
    }
    if (!(through_proxy && out_of_listener && session)) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(through_proxy) << conns;
  EXPECT_TRUE(out_of_listener) << conns;
  EXPECT_TRUE(session) << conns;
  origin.ReleaseSlow();
  slow.join();
}

INSTANTIATE_TEST_SUITE_P(Protocols, EngineMux,
                         ::testing::Values(MuxRow{"smux", false}, MuxRow{"yamux", true},
                                           MuxRow{"h2mux", false}),
                         [](const auto& info) {
                           return std::string(info.param.protocol) + (info.param.padding ? "Padded" : "");
                         });

}  // namespace
}  // namespace tarvok::tests
