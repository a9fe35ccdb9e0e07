#include <gtest/gtest.h>

#include "common/structure/document.h"
#include "common/structure/json.h"
#include "lib/yaml/yaml.h"
#include "listener/config/servers.h"
#include "listener/config/tun.h"
#include "listener/config/tunnel.h"

namespace tarvok::listener::config {
namespace {

namespace structure = common::structure;
using netip::MustParsePrefix;

TEST(TunnelText, ParsesAndRefusesItsForms) {
  struct Case {
    std::string text;
    std::vector<std::string> network;
    std::string address, target, proxy, error;
  };
  const Case cases[] = {
      {"tcp/udp, 127.0.0.1:5353 ,8.8.8.8:53, proxy-a", {"tcp", "udp"}, "127.0.0.1:5353",
       "8.8.8.8:53", "proxy-a", ""},
      {"tcp,[::1]:80,example.com:http", {"tcp"}, "[::1]:80", "example.com:http", "", ""},
      {"tcp,127.0.0.1:1", {}, "", "", "", "invalid tunnel config tcp,127.0.0.1:1"},
      {"tcp,a:1,b:2,c,d", {}, "", "", "", "invalid tunnel config tcp,a:1,b:2,c,d"},
      {"TCP,a:1,b:2", {}, "", "", "", "invalid tunnel network TCP"},
      {"tcp/ udp,a:1,b:2", {}, "", "", "", "invalid tunnel network  udp"},
      {"tcp,a,b:2", {}, "", "", "", "invalid tunnel target or address a"},
      {"udp,a:1,::1:53", {}, "", "", "", "invalid tunnel target or address ::1:53"},
  };
  for (const auto& c : cases) {
    auto t = ParseTunnel(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->Network, c.network);
    EXPECT_EQ(t->Address, c.address);
    EXPECT_EQ(t->Target, c.target);
    EXPECT_EQ(t->Proxy, c.proxy);
  }
}

struct TunnelHolder {
  std::vector<Tunnel> Tunnels;
};
TARVOK_RECORD(TunnelHolder, (Tunnels, "tunnels"))

TEST(TunnelText, DecodesBothYamlFormsAndWritesFieldNames) {
  auto doc = lib::yaml::Parse(
      "tunnels:\n"
      "  - tcp,127.0.0.1:6553,114.114.114.114:53,proxy\n"
      "  - {network: [udp], address: 127.0.0.1:7777, target: 10.0.0.1:7777}\n");
  ASSERT_TRUE(doc);
  TunnelHolder h;
  ASSERT_TRUE(structure::DecodeDocument(*doc, &h));
  ASSERT_EQ(h.Tunnels.size(), 2u);
  EXPECT_EQ(h.Tunnels[1].Network, std::vector<std::string>{"udp"});
  EXPECT_EQ(h.Tunnels[1].Target, "10.0.0.1:7777");
  EXPECT_EQ(structure::ToJsonText(h.Tunnels[0]),
            R"({"Network":["tcp"],"Address":"127.0.0.1:6553","Target":"114.114.114.114:53","Proxy":"proxy"})");

  auto bad = lib::yaml::Parse("tunnels: [\"tcp,a:1\"]\n");
  ASSERT_TRUE(bad);
  auto st = structure::DecodeDocument(*bad, &h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid tunnel config tcp,a:1");
}

TEST(TunRecord, SortOrdersPrefixesByFamilyLengthAddress) {
  Tun t;
  t.RouteAddress = {MustParsePrefix("10.0.0.0/8"), MustParsePrefix("10.0.0.0/16"),
                    MustParsePrefix("1.0.0.0/8"), MustParsePrefix("::/0")};
  t.IncludeUID = {30, 4, 100};
  t.ExcludeSrcPort = {9, 1};
  t.Sort();
  std::vector<netip::Prefix> want = {MustParsePrefix("1.0.0.0/8"), MustParsePrefix("10.0.0.0/8"),
                                     MustParsePrefix("10.0.0.0/16"), MustParsePrefix("::/0")};
  EXPECT_EQ(t.RouteAddress, want);
  EXPECT_EQ(t.IncludeUID, (std::vector<uint32_t>{4, 30, 100}));
  EXPECT_EQ(t.ExcludeSrcPort, (std::vector<uint16_t>{9, 1}));
}

TEST(TunRecord, EqualAfterSortIgnoresExcludePortsOnly) {
  Tun a;
  a.Enable = true;
  a.RouteAddress = {MustParsePrefix("10.0.0.0/8"), MustParsePrefix("192.168.0.0/16")};
  Tun b = a;
  b.RouteAddress = {MustParsePrefix("192.168.0.0/16"), MustParsePrefix("10.0.0.0/8")};
  EXPECT_FALSE(a.Equal(b));
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));

  Tun c = a;
  c.ExcludeSrcPort = {53};
  c.ExcludeDstPortRange = {"1000:2000"};
  EXPECT_TRUE(a.Equal(c));

  Tun d = a;
  d.LoopbackAddress = {netip::MustParseAddr("10.7.0.1")};
  EXPECT_FALSE(a.Equal(d));
}

TEST(ServerText, TuicOmitsEmptyUsersAndSortsMapKeys) {
  TuicServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:10443";
  EXPECT_EQ(s.String(),
            R"({"enable":true,"listen":"127.0.0.1:10443","certificate":"","private-key":"",)"
            R"("ech-key":"","mux-option":{"brutal":{"enabled":false}}})");
  TuicServer a = s, b = s;
  a.Users.emplace("zz", "p1");
  a.Users.emplace("aa", "p2");
  b.Users.emplace("aa", "p2");
  b.Users.emplace("zz", "p1");
  EXPECT_EQ(a.String(), b.String());
  EXPECT_NE(a.String().find(R"("users":{"aa":"p2","zz":"p1"})"), std::string::npos);
}

TEST(ServerText, KcpTunMembersAreFlattenedAndHtmlEscaped) {
  ShadowsocksServer s;
  s.Listen = "<a&b>";
  s.KcpTun.Enable = true;
  s.KcpTun.Crypt = "aes";
  std::string text = s.String();
  EXPECT_NE(text.find(R"("Listen":"\u003ca\u0026b\u003e")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("kcp-tun":{"enable":true,"key":"","crypt":"aes","mode":"")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("HandshakeForServerName":null)"), std::string::npos) << text;
}

// The full text keeps every secret, since equality of running and new
// settings compares it; the redacted text hides them and keeps the rest.
TEST(ServerText, RedactedHidesSecretsOnly) {
  VmessServer v;
  v.Listen = "0.0.0.0:1080";
  v.Users = std::vector<VmessUser>{{"alice", "b831381d-6324-4d53-ad4f-8cda48b30811", 0}};
  v.PrivateKey = "-----BEGIN PRIVATE KEY-----abc";
  v.RealityConfig.PrivateKey = "reality-secret";
  EXPECT_NE(v.String().find("b831381d-6324"), std::string::npos);
  std::string shown = v.Redacted();
  for (std::string_view secret : {"b831381d", "BEGIN PRIVATE", "reality-secret"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
  }
  EXPECT_NE(shown.find(R"("Username":"alice","UUID":"******")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("Listen":"0.0.0.0:1080")"), std::string::npos);
  // Empty secrets stay as they are, so the form still shows what is unset.
  EXPECT_NE(shown.find(R"("EchKey":"")"), std::string::npos);

  TuicServer t;
  t.Users.emplace("2b1e6a1c-uuid", "pw");
  t.Token = {"tok"};
  std::string tuic = t.Redacted();
  EXPECT_EQ(tuic.find("2b1e6a1c"), std::string::npos) << tuic;
  EXPECT_NE(tuic.find(R"("token":"******","users":"******")"), std::string::npos) << tuic;

  ShadowsocksServer ss;
  ss.Password = "hunter2";
  ss.ShadowTLS.Users = std::vector<ShadowTLSUser>{{"u", "stlspw"}};
  ss.KcpTun.Key = "kcpkey";
  std::string sss = ss.Redacted();
  for (std::string_view secret : {"hunter2", "stlspw", "kcpkey"}) {
    EXPECT_EQ(sss.find(secret), std::string::npos) << secret << " in " << sss;
  }
  // Redaction does not leak into later plain writes on the same thread.
  EXPECT_NE(ss.String().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace tarvok::listener::config
