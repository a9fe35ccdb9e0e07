// core as its own Shadowsocks client and server: an "ss" proxy in the
// configuration and the fixed "ss-config" server of the same process. curl
// goes through the mixed port, the rules send it to the "ss" proxy, which
// reaches the engine's own Shadowsocks server, whose connections go DIRECT
// to a loopback origin; kdig's queries take the same road over UDP from a
// UDP port forward to dnsmasq.
#include <gtest/gtest.h>

#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

TEST(Engine, ShadowsocksClientThroughTheEnginesOwnServer) {
  Origin origin;
  Dnsmasq upstream({"/ss.test/10.20.30.40"});
  TempDir home;
  Ports p;
  const uint16_t ss = FreeTCPAndUDPPort(), forward = FreePort(SOCK_DGRAM);
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
ss-config: ss://aes-256-gcm:e2e-secret@127.0.0.1:{}
proxies:
  - {{name: ss-out, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: e2e-secret, udp: true}}
rules:
  - IN-NAME,DEFAULT-SHADOWSOCKS,DIRECT
  - MATCH,ss-out
listeners:
  - {{name: f, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}'}}
)",
                                p.mixed, ss, ss, forward, upstream.port()));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();
  ASSERT_TRUE(WaitPort(ss, true)) << core.Log();
  EXPECT_NE(core.Log().find("ShadowSocks proxy listening at: 127.0.0.1:"), std::string::npos)
      << core.Log();

  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", p.mixed, url)), "hello from origin")
      << core.Log();
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", p.mixed, url)),
            "hello from origin")
      << core.Log();
  EXPECT_EQ(Shell(fmt::format("kdig +short +time=3 +retry=2 @127.0.0.1 -p {} ss.test A 2>&1",
                              forward)),
            "10.20.30.40\n")
      << core.Log();

  EXPECT_EQ(core.Call("stopListener"), json::value(true));
  EXPECT_TRUE(WaitPort(ss, false)) << "the Shadowsocks server stops with the listeners";
}

}  // namespace
}  // namespace tarvok::tests
