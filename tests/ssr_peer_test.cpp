// core's "ssr" proxies against the test-only ShadowsocksR server
// (adapter/outbound/testdata/ssr_server.py), one per protocol and disguise
// pair, and "origin" with "plain" against ss-server: curl through a mixed port bound to each proxy, writes on and around
// the protocols' frame limits to a loopback echo, and kdig over UDP from a
// port forward bound to the same proxy to dnsmasq.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

TEST(Engine, ShadowsocksRProxiesThroughTheTestServer) {
  const std::string script =
      std::string(TARVOK_SOURCE_DIR) + "/adapter/outbound/testdata/ssr_server.py";
  // Tried with the same interpreter that runs the server script, so a missing package skips the
  // test instead of failing at the first server's start.
  if (common::testutil::RunCommand({"/usr/bin/python3", "-c", "import cryptography"}).exit_code != 0) {
    GTEST_SKIP() << "python3-cryptography not installed";
  }
  // One row sets both ends: the server gets the values as arguments and the proxy gets them in its
  // YAML, so the two cannot drift apart.
  struct Pair {
    const char* protocol;
    const char* param;
    const char* obfs;
    const char* cipher;
  };
  const Pair pairs[] = {
      {"auth_chain_a", "7:chain-user", "tls1.2_ticket_auth", "chacha20-ietf"},
      {"auth_chain_b", "", "http_simple", "aes-256-cfb"},
      {"auth_aes128_sha1", "1000:user-key", "random_head", "rc4-md5"},
      {"auth_sha1_v4", "", "http_post", "aes-128-ctr"},
      {"origin", "", "plain", "aes-128-cfb"},
  };
  Origin origin;
  EchoOrigin echo;
  Dnsmasq upstream({"/ssr.test/10.20.30.40"});
  TempDir home;
  // servers, mixed, forwards and names are parallel: index i is the same pair in each, and also
  // the number in out{i}, in{i} and dns{i}. Declared after home, the processes are destroyed
  // before the directory that holds their logs.
  std::vector<std::unique_ptr<common::testutil::PeerProcess>> servers;
  std::string proxies = "proxies:\n", listeners = "listeners:\n";
  std::vector<uint16_t> mixed, forwards;
  for (size_t i = 0; i < std::size(pairs); ++i) {
    const auto& p = pairs[i];
    // The proxy has a single port for its TCP streams and its UDP packets, so the number must be
    // free for both.
    const uint16_t port = FreeTCPAndUDPPort();
    servers.push_back(std::make_unique<common::testutil::PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", script, std::to_string(port), "e2e-secret",
                                 p.cipher, p.protocol, p.param, p.obfs, i % 2 ? "0" : "5"},
        home.File(fmt::format("server{}.log", i))));
    ASSERT_TRUE(servers.back()->WaitForTCPPort(port)) << servers.back()->Log();
    // Both ports have to be pushed before the listeners text below, which reads mixed[i] and
    // forwards[i].
    mixed.push_back(FreePort());
    forwards.push_back(FreePort(SOCK_DGRAM));
    proxies += fmt::format(
        "  - {{name: out{}, type: ssr, server: 127.0.0.1, port: {}, cipher: {}, password: e2e-secret, "
        "obfs: {}, protocol: {}, protocol-param: '{}', udp: true}}\n",
        i, port, p.cipher, p.obfs, p.protocol, p.param);
    // Two listeners for each proxy, both bound to it by name: the mixed one for curl and the
    // echoes, and a UDP forward whose fixed target is dnsmasq. Without the binding their traffic
    // would match the DIRECT rule and never touch the server.
    listeners += fmt::format(
        "  - {{name: in{}, type: mixed, listen: 127.0.0.1, port: {}, proxy: out{}}}\n"
        "  - {{name: dns{}, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], "
        "target: '127.0.0.1:{}', proxy: out{}}}\n",
        i, mixed[i], i, i, forwards[i], upstream.port(), i);
  }
  // "origin" with "plain" is Shadowsocks with a stream cipher: the same
  // through ss-server of shadowsocks-libev.
  std::vector<std::string> names;
  for (const auto& p : pairs) names.push_back(fmt::format("{} {} {}", p.protocol, p.obfs, p.cipher));
  // An absent ss-server only drops this extra pair; the five before it still run.
  if (!common::testutil::FindProgram("ss-server").empty()) {
    // Taken before the name is pushed, so it is 5, the index that the pushes into the other
    // vectors land on.
    const size_t i = names.size();
    const uint16_t port = FreeTCPAndUDPPort();
    // "-u" turns on UDP relay, which the kdig query through this pair depends on.
    servers.push_back(std::make_unique<common::testutil::PeerProcess>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                 "e2e-secret", "-m", "chacha20-ietf", "-u"},
        home.File("ss-server.log")));
    ASSERT_TRUE(servers.back()->WaitForTCPPort(port)) << servers.back()->Log();
    mixed.push_back(FreePort());
    forwards.push_back(FreePort(SOCK_DGRAM));
    names.push_back("origin plain chacha20-ietf against ss-server");
    proxies += fmt::format(
        "  - {{name: out{}, type: ssr, server: 127.0.0.1, port: {}, cipher: chacha20-ietf, "
        "password: e2e-secret, obfs: plain, protocol: origin, udp: true}}\n",
        i, port);
    listeners += fmt::format(
        "  - {{name: in{}, type: mixed, listen: 127.0.0.1, port: {}, proxy: out{}}}\n"
        "  - {{name: dns{}, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], "
        "target: '127.0.0.1:{}', proxy: out{}}}\n",
        i, mixed[i], i, i, forwards[i], upstream.port(), i);
  }
  // The proxies and listeners texts each open with their own top-level key, so they can only be
  // joined whole, after the last entry has been appended.
  WriteConfig(home, "bind-address: 127.0.0.1\nipv6: false\n" + proxies + "rules:\n  - MATCH,DIRECT\n" +
                        listeners);
  Core core(home);
  StartEngine(core, home);
  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  // Bounded by names rather than pairs, so the ss-server entry is included exactly when it was
  // started.
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(WaitPort(mixed[i], true)) << core.Log();
    EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", mixed[i], url)), "hello from origin")
        << core.Log() << servers[i]->Log();
    // The body is discarded and only its size compared: 262144 is 256 * 1024. A download this long
    // makes the server's side split its data over many frames.
    EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} -o /dev/null -w '%{{size_download}}' {}big",
                               mixed[i], url)),
              "262144")
        << servers[i]->Log();
    // 2800 and 8100 are each sent exactly and with one byte more, so that the last byte needs a
    // frame of its own where that is the limit. 20000 takes eight frames of 2800 or three of 8100.
    EXPECT_EQ(EchoExchanges(mixed[i], echo.port(), {1, 2800, 2801, 6000, 8100, 8101, 20000}), "")
        << core.Log() << servers[i]->Log();
    EXPECT_EQ(Shell(fmt::format("kdig +short +time=3 +retry=2 @127.0.0.1 -p {} ssr.test A 2>&1",
                                forwards[i])),
              "10.20.30.40\n")
        << core.Log() << servers[i]->Log();
  }
}

}  // namespace
}  // namespace tarvok::tests
