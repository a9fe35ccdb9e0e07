/*
 * Checks the plan BuildCarrierPlan derives from carrier options, without opening a connection: the
 * transport kind, TLS settings, hosts and headers, and which headers are refused. Most cases start
 * from Opts, change the fields under test and compare the plan. The last test instead decodes the
 * per-network option records from a JSON proxy map.
 */
#include "adapter/outbound/carrier.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/structure/decoder.h"

namespace tarvok::adapter::outbound {
namespace {

using Kind = CarrierPlan::Kind;
using Strings = std::vector<std::string>;

// Only Trojan gets a server_name, so for the other protocols a TLS host of "srv.example" shows the
// fallback to the server's address. The fingerprint is set for all, which lets a test see whether
// a plan carries it over or drops it.
CarrierOptions Opts(CarrierProtocol p, std::string network, bool tls) {
  CarrierOptions o;
  o.protocol = p;
  o.server = "srv.example";
  o.port = 443;
  o.network = std::move(network);
  o.tls = tls;
  if (p == CarrierProtocol::kTrojan) o.server_name = "sni.example";
  o.fingerprint = std::string(64, 'a');
  return o;
}

constexpr auto kVmess = CarrierProtocol::kVmess;
constexpr auto kVless = CarrierProtocol::kVless;
constexpr auto kTrojan = CarrierProtocol::kTrojan;

TEST(CarrierChainTable, NetworkRows) {
  struct Row {
    std::string name;
    CarrierOptions o;
    Kind kind;
    bool tls;
    Strings alpn;  // of the TLS layer, when it has one
  } rows[] = {
      {"vmess tcp", Opts(kVmess, "tcp", false), Kind::kBare, false, {}},
      {"vless empty network", Opts(kVless, "", false), Kind::kBare, false, {}},
      {"vmess quic is the last row", Opts(kVmess, "quic", true), Kind::kTLS, true, {}},
      {"trojan tcp", Opts(kTrojan, "tcp", false), Kind::kTLS, true, {"h2", "http/1.1"}},
      {"trojan h2 is plain TLS", Opts(kTrojan, "h2", false), Kind::kTLS, true, {"h2", "http/1.1"}},
      {"trojan http is plain TLS", Opts(kTrojan, "http", false), Kind::kTLS, true, {"h2", "http/1.1"}},
      {"vmess h2 without tls still does TLS", Opts(kVmess, "h2", false), Kind::kH2, true, {"h2"}},
      {"vless h2 without tls is cleartext", Opts(kVless, "h2", false), Kind::kH2, false, {"h2"}},
      {"vless http with tls", Opts(kVless, "http", true), Kind::kHTTP, true, {}},
      {"vmess grpc", Opts(kVmess, "grpc", false), Kind::kGrpc, false, {}},
      {"trojan grpc", Opts(kTrojan, "grpc", false), Kind::kGrpc, true, {}},
      {"vmess ws", Opts(kVmess, "ws", false), Kind::kWebsocket, false, {}},
  };
  // For example, "trojan tcp" passes tls = false and still expects a TLS plan, while "vmess tcp"
  // with the same flag expects a bare one.
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = BuildCarrierPlan(r.o);
    // Stops the test here, since the checks below read through p.
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->kind, r.kind);
    EXPECT_EQ(p->tls, r.tls);
    // Grpc rows are left out because their TLS settings are in gun_tls, which
    // H2HostsAndGrpcAuthority checks. Rows without TLS have no protocol list to compare.
    if (r.tls && r.kind != Kind::kGrpc) {
      EXPECT_EQ(p->tls_config.NextProtos, r.alpn);
    }
  }
  // Trojan with "alpn" given, even empty, passes it as it is.
  auto o = Opts(kTrojan, "tcp", false);
  // An empty list that is set differs from one that is not: unset, the "trojan tcp" row above gets
  // "h2" and "http/1.1"; set and empty, it offers nothing.
  o.alpn = Strings{};
  EXPECT_EQ(BuildCarrierPlan(o)->tls_config.NextProtos, Strings{});
}

TEST(CarrierChainTable, TLSSettingsPerAdapter) {
  // VMess "http" leaves out the pin and the client certificate.
  auto http = BuildCarrierPlan(Opts(kVmess, "http", true));
  EXPECT_EQ(http->tls_config.FingerPrint, "");
  // The same options under VLESS keep the pin, so leaving it out is particular to VMess and not to
  // the "http" network.
  auto vless_http = BuildCarrierPlan(Opts(kVless, "http", true));
  EXPECT_EQ(vless_http->tls_config.FingerPrint, std::string(64, 'a'));
  // Server name: "servername", else the server's host.
  EXPECT_EQ(http->tls_config.Host, "srv.example");
  auto named = Opts(kVless, "tcp", true);
  named.server_name = "name.example";
  EXPECT_EQ(BuildCarrierPlan(named)->tls_config.Host, "name.example");
  // ECH: not for VMess h2, kept for VLESS h2.
  auto ech = [](CarrierOptions o) {
    // o is the lambda's own copy, so switching ECH on does not reach the other cases.
    o.ech.Enable = true;
    return BuildCarrierPlan(o)->tls_config.ECH != nullptr;
  };
  EXPECT_FALSE(ech(Opts(kVmess, "h2", true)));
  EXPECT_TRUE(ech(Opts(kVless, "h2", true)));
  // Opts gets tls = false here; ECH is still set because a Trojan plan over "tcp" has TLS
  // regardless of that flag.
  EXPECT_TRUE(ech(Opts(kTrojan, "tcp", false)));
}

TEST(CarrierChainTable, H2HostsAndGrpcAuthority) {
  // No h2 host is configured, so the list falls back to the single default.
  auto h2 = BuildCarrierPlan(Opts(kVmess, "h2", false));
  EXPECT_EQ(h2->h2.Hosts, Strings{std::string(kDefaultH2Host)});
  auto two = Opts(kVless, "h2", false);
  two.h2.Host = {"a.example", "b.example"};
  two.h2.Path = "/p";
  // Both configured hosts are kept, in their order, and the default is not added to them.
  EXPECT_EQ(BuildCarrierPlan(two)->h2.Hosts, (Strings{"a.example", "b.example"}));

  EXPECT_EQ(BuildCarrierPlan(Opts(kVmess, "grpc", false))->gun.Host, "srv.example:443");
  // An IPv6 server needs brackets in the authority, or its colons would run into the port:
  // "2001:db8::1" with port 443 becomes "[2001:db8::1]:443".
  auto v6 = Opts(kVless, "grpc", false);
  v6.server = "2001:db8::1";
  EXPECT_EQ(BuildCarrierPlan(v6)->gun.Host, "[2001:db8::1]:443");
  // Trojan uses its server name alone, without the port that the VMess and VLESS forms append.
  EXPECT_EQ(BuildCarrierPlan(Opts(kTrojan, "grpc", false))->gun.Host, "sni.example");
  auto tls = Opts(kVmess, "grpc", true);
  auto plan = BuildCarrierPlan(tls);
  // gun_tls has to be present before the next checks dereference it.
  ASSERT_TRUE(plan->gun_tls);
  EXPECT_EQ(plan->gun_tls->server_name, "srv.example");
  EXPECT_TRUE(plan->gun_tls->next_protos.empty());
}

TEST(CarrierChainTable, WebsocketRows) {
  // VMess with TLS: a Host header names the TLS server unless "servername" does.
  auto o = Opts(kVmess, "ws", true);
  // The two keys differ only in case. They are separate entries in the options but end up as two
  // values of the one header "Host".
  o.ws.Headers = {{"host", "cdn.example"}, {"HOST", "cdn2.example"}};
  auto p = BuildCarrierPlan(o);
  ASSERT_TRUE(p.has_value());
  auto hosts = p->ws.Headers.at("Host");
  // hosts is a copy, sorted so that the comparison does not depend on the order in which the two
  // values were merged.
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (Strings{"cdn.example", "cdn2.example"}));
  // Compares with whichever value came first, since the server name is taken from the front of the
  // list in the plan.
  EXPECT_EQ(p->ws_tls_base.server_name, p->ws.Headers.at("Host").front());
  EXPECT_EQ(p->ws_tls_base.next_protos, Strings{"http/1.1"});
  // With both given, the explicit server name wins over the Host headers that are still set.
  o.server_name = "named.example";
  EXPECT_EQ(BuildCarrierPlan(o)->ws_tls_base.server_name, "named.example");

  // VLESS without TLS: a random Host and user agent unless Host is set.
  auto bare = Opts(kVless, "ws", false);
  EXPECT_TRUE(BuildCarrierPlan(bare)->ws_random_host);
  bare.ws.Headers = {{"Host", "h.example"}};
  EXPECT_FALSE(BuildCarrierPlan(bare)->ws_random_host);
  // VMess under the same conditions, no TLS and no Host, does not ask for a random host.
  EXPECT_FALSE(BuildCarrierPlan(Opts(kVmess, "ws", false))->ws_random_host);

  // Trojan: TLS always, the sni as host, "alpn" when given.
  auto t = Opts(kTrojan, "ws", false);
  t.alpn = Strings{"h2"};
  auto tp = BuildCarrierPlan(t);
  // Opts was given tls = false, so the flag in the plan comes from the protocol.
  EXPECT_TRUE(tp->ws.TLS);
  EXPECT_EQ(tp->ws.Host, "sni.example");
  EXPECT_EQ(tp->ws_tls_base.next_protos, Strings{"h2"});
}

TEST(CarrierChainTable, HeaderInjectionIsRefusedAtConstruction) {
  auto ws = Opts(kVmess, "ws", false);
  // Written out as it is, this value would end its line and add a second header: "X-A: 1" followed
  // by "X-B: 2".
  ws.ws.Headers = {{"X-A", "1\r\nX-B: 2"}};
  EXPECT_FALSE(BuildCarrierPlan(ws).has_value());
  auto http = Opts(kVmess, "http", false);
  // The header name is checked as well as the value.
  http.http.Headers = {{"X\nY", {"v"}}};
  EXPECT_FALSE(BuildCarrierPlan(http).has_value());
  auto nul = Opts(kVless, "http", false);
  // The explicit length of 3 matters: built from the literal alone, the string would stop at the
  // NUL and hold just "a", a valid value.
  nul.http.Headers = {{"X", {std::string("a\0b", 3)}}};
  EXPECT_FALSE(BuildCarrierPlan(nul).has_value());
}

TEST(CarrierOptionRecords, DecodeFromAProxyMap) {
  auto map = boost::json::parse(R"({
    "ws-opts": {"path": "/ws?ed=2048", "headers": {"Host": "h"}, "max-early-data": "1024",
                "early-data-header-name": "X-Ed", "v2ray-http-upgrade": true},
    "http-opts": {"method": "POST", "path": ["/a", "/b"], "headers": {"Host": ["x", "y"]}},
    "h2-opts": {"host": ["h2.example"], "path": "/h2"},
    "grpc-opts": {"grpc-service-name": "svc"}
  })").as_object();
  // WeaklyTyped is what lets "max-early-data", given as the string "1024", decode into the number
  // 1024 checked below.
  auto d = common::structure::NewDecoder(
      {.TagKey = "proxy", .WeaklyTyped = true, .KeyReplacer = &common::structure::DefaultKeyReplacer()});
  WSOptions ws;
  HTTPOptions http;
  HTTP2Options h2;
  GrpcOptions grpc;
  ASSERT_TRUE(d.Decode(map.at("ws-opts").as_object(), &ws).has_value());
  ASSERT_TRUE(d.Decode(map.at("http-opts").as_object(), &http).has_value());
  ASSERT_TRUE(d.Decode(map.at("h2-opts").as_object(), &h2).has_value());
  ASSERT_TRUE(d.Decode(map.at("grpc-opts").as_object(), &grpc).has_value());
  EXPECT_EQ(ws.Path, "/ws?ed=2048");
  EXPECT_EQ(ws.Headers.at("Host"), "h");
  EXPECT_EQ(ws.MaxEarlyData, 1024);
  EXPECT_EQ(ws.EarlyDataHeaderName, "X-Ed");
  EXPECT_TRUE(ws.V2rayHttpUpgrade);
  EXPECT_EQ(http.Method, "POST");
  // For "http" the path is a list and each header holds a list of values; the WebSocket record
  // takes one string for each.
  EXPECT_EQ(http.Path, (Strings{"/a", "/b"}));
  EXPECT_EQ(http.Headers.at("Host"), (Strings{"x", "y"}));
  EXPECT_EQ(h2.Host, Strings{"h2.example"});
  EXPECT_EQ(grpc.GrpcServiceName, "svc");
}

}  // namespace
}  // namespace tarvok::adapter::outbound
