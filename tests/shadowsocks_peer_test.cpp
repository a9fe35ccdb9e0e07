// core as its own Shadowsocks client and server: an "ss" proxy in the
// configuration and the fixed "ss-config" server of the same process. curl
// goes through the mixed port, the rules send it to the "ss" proxy, which
// reaches the engine's own Shadowsocks server, whose connections go DIRECT
// to a loopback origin; kdig's queries take the same road over UDP from a
// UDP port forward to dnsmasq.
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/proxy_pair_testing.h"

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

  ExpectCarries(p.mixed, forward, origin, "ss.test", "10.20.30.40", [&] { return core.Log(); });

  EXPECT_EQ(core.Call("stopListener"), json::value(true));
  EXPECT_TRUE(WaitPort(ss, false)) << "the Shadowsocks server stops with the listeners";
}

// Through a SOCKS5 port to 127.0.0.1:target: a 16-byte header and 4 KiB of
// request in one write, then the whole echo awaited (at most 5 s). The
// client core reads the first 4096 bytes in one piece and the header's 16
// bytes after them, so the server meets two chunks that end where its own
// first read's buffer does. Empty on success, else what went wrong.
std::string HeaderThenBody(uint16_t socks_port, uint16_t target) {
  const int fd = SocksConnectLoopback(socks_port, target, 5);
  if (fd < 0) return "connect";
  auto fail = [fd](std::string what) {
    ::close(fd);
    return what;
  };
  std::string header(16, 'h'), body(4096, 'b');
  for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
  const std::string request = header + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string echoed = RecvUpTo(fd, header.size() + body.size());
  if (echoed != header + body) {
    return fail(fmt::format("echoed {} of {} bytes", echoed.size(), header.size() + body.size()));
  }
  return fail("");
}

// Our client against our own server in two processes, every cipher family:
// a request written in two pieces must come back whole every time, never
// held back at the server until a time-out.
TEST(Engine, ShadowsocksPairOfCoresEchoesEveryRequestWhole) {
  EchoOrigin echo;
  const struct {
    const char* method;
    const char* password;
  } methods[] = {{"aes-128-gcm", "pair-secret"},
                 {"chacha20-ietf-poly1305", "pair-secret"},
                 {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
                 {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                 {"aes-256-cfb", "pair-secret"}};
  TempDir server_home, client_home;
  std::string server_yaml = "bind-address: 127.0.0.1\nipv6: false\nrules:\n  - MATCH,DIRECT\nlisteners:\n";
  std::string proxies = "proxies:\n", inbounds = "listeners:\n";
  std::vector<uint16_t> socks_ports, ss_ports;
  for (size_t i = 0; i < std::size(methods); ++i) {
    const auto& m = methods[i];
    ss_ports.push_back(FreePort());
    socks_ports.push_back(FreePort());
    server_yaml += fmt::format(
        "  - {{name: ss{}, type: shadowsocks, listen: 127.0.0.1, port: {}, cipher: {}, password: '{}'}}\n",
        i, ss_ports[i], m.method, m.password);
    proxies += fmt::format(
        "  - {{name: out{}, type: ss, server: 127.0.0.1, port: {}, cipher: {}, password: '{}'}}\n", i,
        ss_ports[i], m.method, m.password);
    inbounds += fmt::format("  - {{name: in{}, type: mixed, listen: 127.0.0.1, port: {}, proxy: out{}}}\n",
                            i, socks_ports[i], i);
  }
  WriteConfig(server_home, server_yaml);
  WriteConfig(client_home, "bind-address: 127.0.0.1\nipv6: false\n" + proxies +
                               "rules:\n  - MATCH,DIRECT\n" + inbounds);
  Core server(server_home), client(client_home);
  StartEngine(server, server_home);
  StartEngine(client, client_home);
  for (size_t i = 0; i < std::size(methods); ++i) {
    ASSERT_TRUE(WaitPort(ss_ports[i], true)) << server.Log();
    ASSERT_TRUE(WaitPort(socks_ports[i], true)) << client.Log();
  }
  for (size_t i = 0; i < std::size(methods); ++i) {
    SCOPED_TRACE(methods[i].method);
    int whole = 0;
    std::string last;
    for (int run = 0; run < 20; ++run) {
      std::string failed = HeaderThenBody(socks_ports[i], echo.port());
      if (failed.empty()) {
        ++whole;
      } else {
        last = failed;
      }
    }
    EXPECT_EQ(whole, 20) << last;
  }
}

}  // namespace
}  // namespace tarvok::tests
