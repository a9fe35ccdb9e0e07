// The WebSocket plug-ins of the "ss" outbound: their option records as
// NewShadowSocks reads them, and what a dial puts on the wire (request head,
// first frames), seen by a loopback WebSocket server of our own.
#include <gtest/gtest.h>

#include "adapter/outbound/plugin_testing.h"
#include "adapter/outbound/shadowsocks.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/net/wrappers.h"
#include "constant/metadata.h"
#include "transport/vmess/websocket.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace vmess = transport::vmess;
using net::Address;
using net::testing::Await;

TEST(ShadowSocksPlugins, OptionTable) {
  struct Case {
    std::string plugin;
    std::string opts;
    std::string error;  // empty: builds
  };
  const std::string head = "ss 127.0.0.1:8388 ";
  const Case cases[] = {
      {"v2ray-plugin", "{}", head + "initialize v2ray-plugin error: key 'mode' missing"},
      {"gost-plugin", "{}", head + "initialize gost-plugin error: key 'mode' missing"},
      {"v2ray-plugin", R"({"mode":"quic"})", head + "obfs mode error: quic"},
      {"gost-plugin", R"({"mode":"websocket","tls":"yes"})",
       head + "initialize gost-plugin error: 'tls' expected type 'bool', got unconvertible type "
              "'string'"},
      {"v2ray-plugin", R"({"mode":"websocket","headers":{"X-A":"1\r\nEvil: 2"}})",
       head + "initialize v2ray-plugin error: invalid header value \"1\\r\\nEvil: 2\" for X-A"},
      {"v2ray-plugin",
       R"({"mode":"websocket","tls":true,"ech-opts":{"enable":true,"config":"%%%"}})",
       head + "initialize v2ray-plugin error: base64 decode ech config string failed: "},
      // Weak typing: numbers for flags and texts.
      {"v2ray-plugin", R"({"mode":"websocket","mux":0,"tls":1,"headers":{"X-N":5}})", ""},
      {"gost-plugin", R"({"mode":"websocket","path":"/gost","skip-cert-verify":true})", ""},
      {"obfs", R"({"mode":"http","host":["a"]})",
       head + "initialize obfs error: 'host' expected type 'string', got unconvertible type "
              "'list'"},
      {"obfs", R"({"mode":"tls"})", ""},
      {"kcptun", R"({"conn":"many"})",
       head + "initialize kcptun-plugin error: cannot parse 'conn' as int: parsing \"many\": "
              "invalid syntax"},
      {"kcptun", R"({"conn":65536})", head + "initialize kcptun-plugin error: kcptun: conn 65536 is outside 1 to 65535"},
      {"kcptun", R"({"keepalive":-1})", head + "initialize kcptun-plugin error: kcptun: keepalive -1 is negative"},
      {"kcptun", R"({"crypt":"twofish"})", ""},
      // Weak typing: texts for numbers, numbers for flags.
      {"kcptun", R"({"conn":"3","nocomp":1,"mtu":"1200","crypt":"salsa20","mode":"fast3"})", ""},
      {"kcptun", "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.opts);
    auto ss = NewShadowSocks(testing::PluginEntry(c.plugin, c.opts));
    if (c.error.empty()) {
      EXPECT_TRUE(ss) << ss.error().Message();
    } else {
      ASSERT_FALSE(ss);
      // The ECH cause is the decoder's own text; only the prefix is ours.
      EXPECT_EQ(ss.error().Message().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(ShadowSocksPlugins, KcptunForcesUdpOverTcpAndDialsThroughItsStreams) {
  auto ss = NewShadowSocks(testing::PluginEntry("kcptun", R"({"crypt":"none","autoexpire":30})"));
  ASSERT_TRUE(ss) << ss.error().Message();
  EXPECT_TRUE((*ss)->SupportUOT());
  // Nothing listens on port 9: the KCP session is made, but the stream's
  // Shadowsocks set-up is all a dial needs locally, so the dial succeeds
  // or fails for the network's reasons, never with "not built".
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->Host = "origin.test";
  m->DstPort = 80;
  auto ss9 = NewShadowSocks(testing::PluginEntry("kcptun", "{}", "", 9));
  ASSERT_TRUE(ss9);
  net::testing::Worker w;
  auto c = Await(w.ex(), (*ss9)->DialContext({}, m));
  if (!c) {
    EXPECT_EQ(c.error().Message().find("not built"), std::string::npos) << c.error().Message();
  }
  if (c) (void)(*c)->Close();
  EXPECT_TRUE((*ss9)->Close());
  auto after = Await(w.ex(), (*ss9)->DialContext({}, m));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "127.0.0.1:9 connect error: kcptun: client closed");
}

struct Seen {
  std::string target;
  std::string host;
  std::string extra;  // the "X-Extra" header
  std::string first;  // the first payload bytes
};

// Serves one upgrade and reports the request and the first bytes after it.
asio::awaitable<Seen> ServeOnce(std::shared_ptr<net::Listener> ln, size_t want) {
  Seen seen;
  auto accept = ln->Accept();
  auto raw = co_await std::move(accept);
  if (!raw) co_return seen;
  auto read = vmess::ReadRequestHead(*raw);
  auto req = co_await std::move(read);
  if (!req) co_return seen;
  seen.target = req->head.target;
  seen.host = req->head.header.Get("Host");
  seen.extra = req->head.header.Get("X-Extra");
  auto upgrade = vmess::StreamUpgradedWebsocketConn(vmess::NewHTTP1ResponseWriter(req->conn),
                                                    req->head);
  auto ws = co_await std::move(upgrade);
  if (!ws) co_return seen;
  auto first = net::testing::ReadN(*ws, want);
  seen.first = co_await std::move(first);
  (void)(*ws)->Close();
  co_return seen;
}

std::string Hex(const std::string& b) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += k[c >> 4];
    s += k[c & 15];
  }
  return s;
}

asio::awaitable<void> DialOnce(std::shared_ptr<ShadowSocks> ss) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->Host = "origin.test";
  m->DstPort = 80;
  auto dial = ss->DialContext({}, m);
  auto c = co_await std::move(dial);
  if (!c) co_return;
  // The request waits for the first write, which the dispatcher makes
  // empty when the client sends nothing in time.
  if (net::NeedHandshake(c->get())) {
    auto handshake = (*c)->Write({});
    (void)co_await std::move(handshake);
  }
  (void)(*c)->Close();
}

TEST(ShadowSocksPlugins, WhatADialSends) {
  struct Case {
    std::string plugin;
    std::string opts;
    std::string target, host, extra;
    std::string first_hex;  // prefix of the first payload bytes
  };
  const Case cases[] = {
      // The new-session frame and the first data frame's header ahead of the
      // Shadowsocks salt.
      {"v2ray-plugin",
       R"({"mode":"websocket","host":"cdn.test","path":"/v2?x=1","headers":{"x-extra":"e"}})",
       "/v2?x=1", "cdn.test", "e", "000c0000010001000001" "7f000001" "000400000201"},
      {"v2ray-plugin",
       R"({"mode":"websocket","mux":false,"headers":{"Host":"front.test"}})", "/", "front.test",
       "", ""},
      // smux version 1: SYN for stream 1 first.
      {"gost-plugin", R"({"mode":"websocket","path":"/g"})", "/g", "bing.com", "",
       "0100000001000000"},
      {"gost-plugin", R"({"mode":"websocket","mux":0})", "/", "bing.com", "", ""},
      // HTTP upgrade: raw bytes after the 101, here the mux frames.
      {"v2ray-plugin", R"({"mode":"websocket","v2ray-http-upgrade":true,"path":"/up"})", "/up",
       "bing.com", "", "000c0000010001000001" "7f000001" "000400000201"},
      // gost-plugin has no HTTP-upgrade mode: the keys are ignored.
      {"gost-plugin", R"({"mode":"websocket","v2ray-http-upgrade":true,"path":"/g"})", "/g",
       "bing.com", "", "0100000001000000"},
  };
  net::testing::Worker w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.opts);
    auto ln = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
    auto served = asio::co_spawn(w.ex(), ServeOnce(ln, 24), asio::use_future);
    auto ss = NewShadowSocks(testing::PluginEntry(c.plugin, c.opts, "", ln->Addr().Port()));
    ASSERT_TRUE(ss) << ss.error().Message();
    Await(w.ex(), DialOnce(*ss));
    ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto seen = served.get();
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.host, c.host);
    EXPECT_EQ(seen.extra, c.extra);
    ASSERT_EQ(seen.first.size(), 24u);
    EXPECT_EQ(Hex(seen.first).substr(0, c.first_hex.size()), c.first_hex);
    (void)ln->Close();
  }
}

}  // namespace
}  // namespace tarvok::adapter::outbound
