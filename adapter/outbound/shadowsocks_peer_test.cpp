// The "ss" outbound against ss-server of shadowsocks-libev: for every method
// both know, a TCP stream to a loopback echo origin and a UDP datagram to a
// loopback UDP echo, ss-server started on 127.0.0.1 with a free port and
// stopped by its process group; and through the plug-in servers in front of
// it (simple-obfs, v2ray-plugin, a WebSocket relay for gost-plugin).

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "constant/metadata.h"
#include "lib/runtime/runtime.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace testutil = common::testutil;
using net::Address;
using net::testing::Await;
using net::testing::EchoAccepted;
using net::testing::Worker;
using outbound::testing::Datagram;
using outbound::testing::Stream;

// Every method ss-server and the client's library share.
const char* const kMethods[] = {
    "aes-128-gcm",   "aes-192-gcm",   "aes-256-gcm",   "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
    "aes-128-ctr",   "aes-192-ctr",   "aes-256-ctr",   "chacha20-ietf",
    "chacha20",      "rc4-md5",
};

// ss-server takes one method at start, so each round starts its own server and builds its own
// client, while the worker, the echo origins and the log directory serve all rounds. A failed
// ASSERT leaves the whole test and the methods after it do not run; a failed EXPECT lets the loop
// go on.
TEST(ShadowSocksPeer, OurClientAgainstSsServer) {
  if (testutil::FindProgram("ss-server").empty()) GTEST_SKIP() << "shadowsocks-libev not installed";
  Worker w;
  net::testing::EchoOrigins origins(w.ex());
  testutil::TempDir dir("ss-peer");
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    // The port is chosen before the server exists because the same number goes into its argument
    // list and into the client's options.
    const uint16_t port = testutil::FreeTCPPort();
    // -u turns on ss-server's UDP relay beside TCP; without it the datagram check below would get
    // no answer. The method is part of the log name, so one round does not write into another's
    // log.
    testutil::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                  "peer-secret", "-m", method, "-u"},
                                 dir.File(std::string(method) + ".log"));
    // Starting the process does not mean that it listens yet. A dial made before the port is open
    // would be refused and would look like a cipher failure.
    ASSERT_TRUE(server.WaitForTCPPort(port)) << server.Log();
    ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Cipher = method;
    o.Password = "peer-secret";
    o.UDP = true;
    auto ss = NewShadowSocks(o);
    ASSERT_TRUE(ss) << ss.error().Message();
    // The server's log goes into the message because a wrong key or method shows up on the client
    // only as a broken stream.
    EXPECT_EQ(Await(w.ex(), Stream(*ss, origins.tcp())), "ok") << server.Log();
    EXPECT_EQ(Await(w.ex(), Datagram(*ss, origins.udp(), "datagram")), "datagram") << server.Log();
  }
}

// simple-obfs in both modes between our client and ss-server: obfs-server
// strips the disguise and forwards to ss-server.
TEST(ShadowSocksPeer, ObfsServerInFrontOfSsServer) {
  if (testutil::FindProgram("ss-server").empty() || testutil::FindProgram("obfs-server").empty()) {
    GTEST_SKIP() << "shadowsocks-libev or simple-obfs not installed";
  }
  Worker w;
  // Port 0 lets the system pick a free port, so the real address has to be read back with
  // origin->Addr() when the stream is dialled.
  auto origin = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  lib::runtime::Spawn(w.ex(), EchoAccepted(origin));
  testutil::TempDir dir("obfs-peer");
  const uint16_t ss_port = testutil::FreeTCPPort();
  // One ss-server serves both modes: it is declared outside the loop and so outlives each
  // obfs-server that forwards to it. It runs without -u, since only streams are checked here.
  testutil::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port),
                                "-k", "peer-secret", "-m", "aes-256-gcm"},
                               dir.File("ss.log"));
  ASSERT_TRUE(server.WaitForTCPPort(ss_port)) << server.Log();
  for (const char* mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    const uint16_t port = testutil::FreeTCPPort();
    // --obfs takes the same loop variable as the client's "mode" option, so both ends wear the
    // same disguise. -r names the ss-server that receives the stream once the disguise is off.
    testutil::PeerProcess obfs({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port),
                                "--obfs", mode, "-r", "127.0.0.1:" + std::to_string(ss_port)},
                               dir.File(std::string(mode) + ".log"));
    ASSERT_TRUE(obfs.WaitForTCPPort(port)) << obfs.Log();
    ShadowSocksOption o;
    o.Name = "ss-obfs";
    o.Server = "127.0.0.1";
    // This is obfs-server's port, not ss_port: the client must reach ss-server only through the
    // plug-in server.
    o.Port = port;
    o.Cipher = "aes-256-gcm";
    o.Password = "peer-secret";
    o.Plugin = "obfs";
    o.PluginOpts["mode"] = mode;
    o.PluginOpts["host"] = "obfs.example";
    auto ss = NewShadowSocks(o);
    ASSERT_TRUE(ss) << ss.error().Message();
    EXPECT_EQ(Await(w.ex(), Stream(*ss, origin->Addr())), "ok") << obfs.Log();
  }
  (void)origin->Close();
}

// v2ray-plugin's server mode in front of ss-server: WebSocket with and
// without its mux layer, and inside TLS with a certificate of a test CA
// (the server name from "host", or from a "Host" header).
TEST(ShadowSocksPeer, V2rayPluginServerInFrontOfSsServer) {
  if (testutil::FindProgram("ss-server").empty() ||
      testutil::FindProgram("ss-v2ray-plugin").empty()) {
    GTEST_SKIP() << "shadowsocks-libev or shadowsocks-v2ray-plugin not installed";
  }
  Worker w;
  auto origin = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  lib::runtime::Spawn(w.ex(), EchoAccepted(origin));
  testutil::TempDir dir("v2ray-plugin-peer");
  auto ca = component::ca::testing::MakeCA("plugin test CA");
  auto leaf = component::ca::testing::MakeLeaf(ca, {"plugin.test"});
  // The plug-in server is a separate process that takes its certificate and key as file paths, so
  // both are written into the test's directory first.
  auto cert = dir.Write("cert.pem", leaf.pem);
  auto key = dir.Write("key.pem", leaf.key_pem);
  // This must come before the TLS cases dial: the CA was made a moment ago, so no system root list
  // can hold it and the leaf would not verify.
  ASSERT_TRUE(component::ca::AddCertificate(ca.pem));
  const uint16_t ss_port = testutil::FreeTCPPort();
  testutil::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port),
                                "-k", "peer-secret", "-m", "chacha20-ietf-poly1305"},
                               dir.File("ss.log"));
  ASSERT_TRUE(server.WaitForTCPPort(ss_port)) << server.Log();
  struct Case {
    const char* name;
    bool mux;
    bool tls;
    std::string opts;  // plug-in options beyond mode, mux and tls
  };
  // In the last case "host" is an address that the certificate does not cover, so the handshake
  // can pass only if the "host" header, spelled in lower case here, supplies plugin.test.
  const Case cases[] = {
      {"websocket", false, false, R"({"host":"plugin.test","path":"/ws"})"},
      {"websocket mux", true, false, R"({"host":"plugin.test","path":"/ws"})"},
      {"tls", false, true, R"({"host":"plugin.test","path":"/ws"})"},
      {"tls mux, server name from the Host header", true, true,
       R"({"host":"127.0.0.1","path":"/ws","headers":{"host":"plugin.test"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = testutil::FreeTCPPort();
    // -path and -host repeat what the client's options ask for, and -mux follows the case because
    // both ends have to agree on whether mux frames are inside the WebSocket.
    std::vector<std::string> argv = {"ss-v2ray-plugin", "-server", "-localAddr", "127.0.0.1",
                                     "-localPort", std::to_string(port), "-remoteAddr",
                                     "127.0.0.1", "-remotePort", std::to_string(ss_port),
                                     "-path", "/ws", "-host", "plugin.test", "-loglevel", "debug",
                                     "-mux", c.mux ? "1" : "0"};
    if (c.tls) {
      argv.insert(argv.end(), {"-tls", "-cert", cert.string(), "-key", key.string()});
    }
    // The log is named by the case's index, as the case names hold spaces and a comma: the first
    // gives plugin-a.log, the fourth plugin-d.log. The subtraction needs c to be a reference into
    // cases; with a copy it would be meaningless.
    testutil::PeerProcess plugin(argv, dir.File(std::string("plugin-") + char('a' + (&c - cases)) +
                                                ".log"));
    ASSERT_TRUE(plugin.WaitForTCPPort(port)) << plugin.Log();
    ShadowSocksOption o;
    o.Name = "ss-v2ray";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Cipher = "chacha20-ietf-poly1305";
    o.Password = "peer-secret";
    o.Plugin = "v2ray-plugin";
    // The assignment replaces the whole option object, so mode, mux and tls have to be set after
    // it or they would be lost.
    o.PluginOpts = boost::json::parse(c.opts).as_object();
    o.PluginOpts["mode"] = "websocket";
    o.PluginOpts["mux"] = c.mux;
    o.PluginOpts["tls"] = c.tls;
    auto ss = NewShadowSocks(o);
    ASSERT_TRUE(ss) << ss.error().Message();
    EXPECT_EQ(Await(w.ex(), Stream(*ss, origin->Addr())), "ok") << plugin.Log();
    // A second connection: each dial has its own carrier and session.
    EXPECT_EQ(Await(w.ex(), Stream(*ss, origin->Addr())), "ok") << plugin.Log();
  }
  // Takes the test CA out again, so that tests running later in this process do not trust it.
  component::ca::ResetCertificate();
  (void)origin->Close();
}

// gost-plugin without its mux: the WebSocket carries the cipher stream
// itself, here through python3-websockets relaying to ss-server.
TEST(ShadowSocksPeer, GostPluginThroughAWebsocketRelay) {
  const std::string script =
      std::string(TARVOK_SOURCE_DIR) + "/transport/vmess/testdata/ws_peer.py";
  // The probe runs the same interpreter path that starts the relay below, so a successful import
  // speaks for the Python that will be used.
  if (testutil::FindProgram("ss-server").empty() ||
      testutil::RunCommand({"/usr/bin/python3", "-c", "import websockets"}).exit_code != 0) {
    GTEST_SKIP() << "shadowsocks-libev or python3-websockets not installed";
  }
  Worker w;
  auto origin = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  lib::runtime::Spawn(w.ex(), EchoAccepted(origin));
  testutil::TempDir dir("gost-plugin-peer");
  const uint16_t ss_port = testutil::FreeTCPPort();
  testutil::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port),
                                "-k", "peer-secret", "-m", "aes-128-gcm"},
                               dir.File("ss.log"));
  ASSERT_TRUE(server.WaitForTCPPort(ss_port)) << server.Log();
  const uint16_t port = testutil::FreeTCPPort();
  // The relay gets the port it listens on first and ss-server's port second; the client is told
  // only the first.
  testutil::PeerProcess relay({"/usr/bin/python3", script, "relay", std::to_string(port),
                               std::to_string(ss_port)},
                              dir.File("relay.log"));
  ASSERT_TRUE(relay.WaitForTCPPort(port)) << relay.Log();
  ShadowSocksOption o;
  o.Name = "ss-gost";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = "aes-128-gcm";
  o.Password = "peer-secret";
  o.Plugin = "gost-plugin";
  // Mux has to be switched off by name. Without the key, gost-plugin opens with smux frames, which
  // the relay would hand to ss-server as if they were cipher bytes.
  o.PluginOpts = boost::json::parse(R"({"mode":"websocket","mux":false,"path":"/gost"})").as_object();
  auto ss = NewShadowSocks(o);
  ASSERT_TRUE(ss) << ss.error().Message();
  EXPECT_EQ(Await(w.ex(), Stream(*ss, origin->Addr())), "ok") << relay.Log();
  // A second dial checks that the entry and the relay can carry another connection after the first
  // one.
  EXPECT_EQ(Await(w.ex(), Stream(*ss, origin->Addr())), "ok") << relay.Log();
  (void)origin->Close();
}

}  // namespace
}  // namespace tarvok::adapter::outbound
