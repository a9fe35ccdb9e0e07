// The "ssr" outbound with the "origin" protocol and the "plain" disguise is
// Shadowsocks with a stream cipher: against ss-server of shadowsocks-libev
// for every stream method both know, a TCP stream to a loopback echo and a
// UDP datagram to a loopback UDP echo. Every protocol and disguise against
// a test server of our own (testdata/ssr_server.py) that checks each
// field it receives.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocksr.h"
#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "lib/runtime/runtime.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace testutil = common::testutil;
using net::Address;
using net::testing::Await;
using net::testing::Worker;
using outbound::testing::Datagram;
using outbound::testing::Stream;

const char* const kStreamMethods[] = {
    "aes-128-cfb", "aes-192-cfb",   "aes-256-cfb", "aes-128-ctr", "aes-192-ctr",
    "aes-256-ctr", "chacha20-ietf", "chacha20",    "rc4-md5",
};

// Writes of each size in turn, each echoed whole before the next: the sizes
// sit on and around the frame limits of the protocols (2800 and 8100).
asio::awaitable<std::string> Exchanges(std::shared_ptr<constant::ProxyAdapter> adapter,
                                       Address origin, std::vector<size_t> sizes) {
  auto dialing = adapter->DialContext({}, outbound::testing::To(origin, constant::NetWork::kTCP));
  auto c = co_await std::move(dialing);
  if (!c) co_return c.error().Message();
  std::vector<std::byte> buf(16384);
  for (size_t size : sizes) {
    std::string msg(size, 'x');
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('a' + (i * 7 + size) % 26);
    auto writing = (*c)->Write(std::as_bytes(std::span(msg)));
    if (auto w = co_await std::move(writing); !w) co_return w.error().Message();
    std::string got;
    (void)(*c)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(20));
    while (got.size() < msg.size()) {
      auto reading = (*c)->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) co_return fmt::format("read after {} of {}: {}", got.size(), size, n.error().Message());
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (got != msg) co_return fmt::format("mismatch in the echo of {}", size);
  }
  (void)(*c)->Close();
  co_return "ok";
}

TEST(ShadowSocksRPeer, EveryProtocolAndDisguiseAgainstTheTestServer) {
  const std::string script =
      std::string(TARVOK_SOURCE_DIR) + "/adapter/outbound/testdata/ssr_server.py";
  if (testutil::RunCommand({"/usr/bin/python3", "-c", "import cryptography"}).exit_code != 0) {
    GTEST_SKIP() << "python3-cryptography not installed";
  }
  Worker w;
  net::testing::EchoOrigins origins(w.ex());
  testutil::TempDir dir("ssr-server-peer");
  const char* const protocols[] = {"origin",          "auth_sha1_v4",     "auth_aes128_md5",
                                   "auth_aes128_sha1", "auth_chain_a",     "auth_chain_b"};
  const char* const disguises[] = {"plain",       "http_simple",        "http_post",
                                   "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"};
  const char* const methods[] = {"aes-128-cfb", "aes-256-ctr", "chacha20-ietf", "rc4-md5", "none"};
  const std::vector<size_t> sizes = {1, 2799, 2800, 2801, 6000, 8100, 8101, 20000, 65536};
  int run = 0;
  for (const char* protocol : protocols) {
    for (const char* obfs : disguises) {
      const char* method = methods[run % std::size(methods)];
      // Every third server answers in 7-byte writes, so frames and the
      // disguise's heads reach the client in pieces.
      const std::string split = run % 3 == 0 ? "7" : "0";
      // A user from protocol-param on every other run, the cipher key on
      // the rest.
      const std::string param = run % 2 == 0 ? "1000:user-key" : "";
      ++run;
      SCOPED_TRACE(fmt::format("{} {} {} split {} param '{}'", protocol, obfs, method, split, param));
      const uint16_t port = testutil::FreeTCPAndUDPPort();
      testutil::PeerProcess server({"/usr/bin/python3", script, std::to_string(port), "peer-secret",
                                    method, protocol, param, obfs, split},
                                   dir.File(fmt::format("{}-{}.log", protocol, obfs)));
      ASSERT_TRUE(server.WaitForTCPPort(port)) << server.Log();
      ShadowSocksROption o;
      o.Name = "ssr";
      o.Server = "127.0.0.1";
      o.Port = port;
      o.Cipher = method;
      o.Password = "peer-secret";
      o.Obfs = obfs;
      o.Protocol = protocol;
      o.ProtocolParam = param;
      o.UDP = true;
      auto ssr = NewShadowSocksR(o);
      ASSERT_TRUE(ssr) << ssr.error().Message();
      EXPECT_EQ(Await(w.ex(), Exchanges(*ssr, origins.tcp(), sizes)), "ok") << server.Log();
      EXPECT_EQ(Await(w.ex(), Stream(*ssr, origins.tcp(), 3000)), "ok") << server.Log();
      if (std::string_view(obfs) == "plain") {
        EXPECT_EQ(Await(w.ex(), Datagram(*ssr, origins.udp(), "datagram")), "datagram")
            << server.Log();
        const std::string big(1200, 'u');
        EXPECT_EQ(Await(w.ex(), Datagram(*ssr, origins.udp(), big)), big) << server.Log();
      }
    }
  }
}

TEST(ShadowSocksRPeer, OriginPlainAgainstSsServer) {
  if (testutil::FindProgram("ss-server").empty()) GTEST_SKIP() << "shadowsocks-libev not installed";
  Worker w;
  net::testing::EchoOrigins origins(w.ex());
  testutil::TempDir dir("ssr-peer");
  for (const char* method : kStreamMethods) {
    SCOPED_TRACE(method);
    const uint16_t port = testutil::FreeTCPPort();
    testutil::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                  "peer-secret", "-m", method, "-u"},
                                 dir.File(std::string(method) + ".log"));
    ASSERT_TRUE(server.WaitForTCPPort(port)) << server.Log();
    ShadowSocksROption o;
    o.Name = "ssr";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Cipher = method;
    o.Password = "peer-secret";
    o.Obfs = "plain";
    o.Protocol = "origin";
    o.UDP = true;
    auto ssr = NewShadowSocksR(o);
    ASSERT_TRUE(ssr) << ssr.error().Message();
    EXPECT_EQ(Await(w.ex(), Stream(*ssr, origins.tcp())), "ok") << server.Log();
    EXPECT_EQ(Await(w.ex(), Datagram(*ssr, origins.udp(), "datagram")), "datagram") << server.Log();
  }
}

}  // namespace
}  // namespace tarvok::adapter::outbound
