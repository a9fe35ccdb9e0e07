// core as the user interface runs it, with real configurations and real
// peers: curl through the proxy ports to a loopback origin, kdig against the
// engine's DNS server with dnsmasq upstream, the query and action methods.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <boost/json.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/testutil/peer.h"
#include "tests/engine_testing.h"
#include "tools/corectl/corectl.h"

namespace tarvok::tests {
namespace {

// Walks one engine through a whole session: fetches through each proxy port, a rule that refuses a
// name, a select group, traffic counters, open connections, a latency test, patched ports, the
// file methods and the shutdown. The steps share one core, so their order matters: the counters
// depend on the earlier transfers, and the last port checks depend on the mixed port having moved.
TEST(Engine, ProxiesRulesTrafficConnectionsAndListeners) {
  // Two origins differ only in their port. The DST-PORT rule names the port of grouped, so a fetch
  // from grouped goes through Sel while one from origin falls to MATCH,DIRECT.
  Origin origin, grouped;
  TempDir home;
  Ports p;
  // The text is a fmt pattern, so the YAML's own braces are doubled: {{name: Sel}} reaches the
  // file as {name: Sel}. The four plain {} take the HTTP, SOCKS, mixed and grouped ports in that
  // order.
  WriteConfig(home, fmt::format(R"(
port: {}
socks-port: {}
mixed-port: {}
bind-address: 127.0.0.1
mode: rule
log-level: info
proxy-groups:
  - {{name: Sel, type: select, proxies: [REJECT, DIRECT]}}
rules:
  - DOMAIN-SUFFIX,blocked.test,REJECT
  - DST-PORT,{},Sel
  - MATCH,DIRECT
)", p.http, p.socks, p.mixed, grouped.port()));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.http, true) && WaitPort(p.socks, true) && WaitPort(p.mixed, true)) << core.Log();

  // The URL ends in a slash so that later steps can append "big" or "slow" straight after it.
  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  // The mixed port appears twice, once as SOCKS and once as HTTP, because it has to tell the two
  // protocols apart on one socket.
  for (const std::string& proxy : {fmt::format("http://127.0.0.1:{}", p.http),
                                   fmt::format("socks5://127.0.0.1:{}", p.socks),
                                   fmt::format("socks5h://127.0.0.1:{}", p.mixed),
                                   fmt::format("http://127.0.0.1:{}", p.mixed)}) {
    EXPECT_EQ(Curl("-x " + proxy + " " + url), "hello from origin") << proxy;
  }
  // The suffix rule refuses the name before any lookup.
  auto refused = Curl(fmt::format("-x http://127.0.0.1:{} http://www.blocked.test:{}/", p.http, origin.port()));
  // A refusal is recognised by the missing origin greeting, not by a status, so the check holds
  // whatever the proxy answers in its place.
  EXPECT_EQ(refused.find("hello"), std::string::npos) << refused;

  // The select group starts on its first member, REJECT, until changed.
  const std::string grouped_url = fmt::format("http://127.0.0.1:{}/", grouped.port());
  const std::string via_mixed = fmt::format("-x http://127.0.0.1:{} ", p.mixed);
  EXPECT_EQ(Curl(via_mixed + grouped_url).find("hello"), std::string::npos);
  // For methods of this kind an empty string means success and any other string is the error text.
  // The group is then asked for its current member and also used for a transfer, so the reply, the
  // reported state and the routing must agree.
  EXPECT_EQ(core.CallText("changeProxy", json::object{{"group-name", "Sel"}, {"proxy-name", "DIRECT"}}),
            json::value(""));
  EXPECT_EQ(Curl(via_mixed + grouped_url), "hello from origin");
  EXPECT_EQ(core.Call("getProxies").at("Sel").at("now"), json::value("DIRECT"));
  EXPECT_EQ(core.CallText("changeProxy", json::object{{"group-name", "Sel"}, {"proxy-name", "nope"}}),
            json::value("proxy not exist"));
  // setupConfig again: the user interface's selections are forced after the apply.
  EXPECT_EQ(core.CallText("setupConfig", json::object{{"selected-map", json::object{{"Sel", "REJECT"}}}}),
            json::value(""));
  EXPECT_EQ(core.Call("getProxies").at("Sel").at("now"), json::value("REJECT"));
  // Without this wait the next check could pass for the wrong reason: a port that is not accepting
  // yet gives no greeting either, just like REJECT.
  ASSERT_TRUE(WaitPort(p.mixed, true));
  EXPECT_EQ(Curl(via_mixed + grouped_url).find("hello"), std::string::npos);

  // Traffic of the transfers so far.
  (void)Curl(fmt::format("-o /dev/null -x http://127.0.0.1:{} {}big", p.mixed, url));
  // The counters move into the totals with the once-a-second tick.
  json::value total;
  // The current figure can drop back to zero at a later tick while the total keeps what it
  // counted. The flag therefore remembers a non-zero reading from any round, and the loop ends
  // once both conditions have been met, not necessarily in the same round.
  bool current_seen = false;
  // 300 rounds with 10 ms of sleep give at least 3 seconds, enough to span several of the
  // once-a-second ticks.
  for (int i = 0; i < 300; ++i) {
    // The reply is a JSON string that itself holds JSON, hence the second parse. The false
    // argument asks for traffic of every kind; true, used below for the total, leaves out what
    // went DIRECT.
    auto now = json::parse(core.Call("getTraffic", false).as_string());
    current_seen = current_seen || now.at("down").as_int64() > 0;
    total = json::parse(core.Call("getTotalTraffic", false).as_string());
    if (total.at("down").as_int64() > 256 * 1024 && current_seen) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(current_seen);
  // The threshold is 256 * 1024 = 262144 bytes, far more than the short greetings add up to, so it
  // is reached through the "big" transfer.
  EXPECT_GT(total.at("down").as_int64(), 256 * 1024);
  EXPECT_GT(total.at("up").as_int64(), 0);
  auto proxied = json::parse(core.Call("getTotalTraffic", true).as_string());
  EXPECT_EQ(proxied.at("down").as_int64(), 0);  // all of it went DIRECT

  // A transfer held open shows in the connections, and closing all ends it.
  std::thread slow([&] { (void)Curl(fmt::format("-x http://127.0.0.1:{} {}slow", p.http, url)); });
  json::value conns;
  // The curl runs in another thread, so its connection appears at some unknown moment. The
  // is_array test comes before as_array, so a reply whose "connections" is some other JSON value
  // just leads to another round.
  for (int i = 0; i < 500; ++i) {
    conns = json::parse(core.Call("getConnections").as_string());
    if (conns.at("connections").is_array() && !conns.at("connections").as_array().empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(conns.at("connections").is_array());
  // Connections of the earlier transfers may still be winding down.
  bool slow_seen = false;
  // The destination port is reported as a string, so the origin's number is converted before
  // comparing. Comparing with a JSON number would never match.
  for (const auto& c : conns.at("connections").as_array()) {
    slow_seen = slow_seen || c.at("metadata").at("destinationPort") == json::value(std::to_string(origin.port()));
  }
  EXPECT_TRUE(slow_seen) << conns;
  // An id that matches nothing answers false, whereas closing the whole list below answers true.
  EXPECT_EQ(core.Call("closeConnection", "no-such-id"), json::value(false));
  EXPECT_EQ(core.Call("closeConnections"), json::value(true));
  // The join stands before ReleaseSlow on purpose: curl has to return while the origin is still
  // holding the response, so it is closing the connection that ends the transfer and not the
  // origin finishing it.
  slow.join();
  origin.ReleaseSlow();
  bool seen_request = false;
  // Events are kept as raw lines and searched as text, so the pattern relies on the compact form
  // without a space after the colon.
  for (const auto& e : core.events) seen_request = seen_request || e.find("\"type\":\"request\"") != std::string::npos;
  EXPECT_TRUE(seen_request);

  // The built-in proxies and a latency test through DIRECT.
  auto proxies = core.Call("getProxies");
  ASSERT_TRUE(proxies.is_object());
  EXPECT_TRUE(proxies.as_object().contains("DIRECT"));
  EXPECT_TRUE(proxies.as_object().contains("REJECT"));
  auto delay = json::parse(core.CallText("asyncTestDelay", json::object{{"proxy-name", "DIRECT"}, {"test-url", url}, {"timeout", 5000}}).as_string());
  EXPECT_EQ(delay.at("name"), json::value("DIRECT"));
  EXPECT_EQ(delay.at("url"), json::value(url));
  // Zero is accepted because a round trip over loopback can round down to it.
  EXPECT_GE(delay.at("value").as_int64(), 0) << delay;
  // DIRECT exists but is no group with a choice, while "nope" does not exist at all; the two cases
  // have separate error texts.
  EXPECT_EQ(core.CallText("changeProxy", json::object{{"group-name", "DIRECT"}, {"proxy-name", "x"}}),
            json::value("Group is not selectable"));
  EXPECT_EQ(core.CallText("changeProxy", json::object{{"group-name", "nope"}, {"proxy-name", "x"}}),
            json::value("Not found group"));

  // updateConfig moves the mixed port while started.
  uint16_t moved = FreePort();
  // A patch with one key is enough. The new port has to open and the old one has to close, which
  // shows a move and not a second listener.
  EXPECT_EQ(core.CallText("updateConfig", json::object{{"mixed-port", moved}}), json::value(""));
  EXPECT_TRUE(WaitPort(moved, true));
  EXPECT_TRUE(WaitPort(p.mixed, false));
  // Just a non-empty answer is required here, so the wording of the error for an unknown mode
  // stays free to change.
  EXPECT_NE(core.CallText("updateConfig", json::object{{"mode", "sideways"}}), json::value(""));

  // The file methods stay inside the home directory.
  auto outside = core.Call("deleteFile", "/etc/hostname");
  EXPECT_NE(outside.as_string().find("path is not subpath of home directory"), std::string::npos) << outside;
  // Checks the file itself and not just the reply. It needs a machine that has /etc/hostname.
  EXPECT_TRUE(fs::exists("/etc/hostname"));
  fs::create_directories(home.File("sub/dir"));
  // "sub" still contains "dir", so this also shows that a directory is removed with its contents.
  // The same call is repeated after that: a path that is already gone counts as success.
  EXPECT_EQ(core.Call("deleteFile", json::string(home.File("sub"))), json::value(""));
  EXPECT_FALSE(fs::exists(home.File("sub")));
  EXPECT_EQ(core.Call("deleteFile", json::string(home.File("sub"))), json::value(""));
  auto cfg = core.Call("getConfig", json::string(home.File("config.yaml")));
  ASSERT_TRUE(cfg.is_object());
  EXPECT_EQ(cfg.at("port"), json::value(p.http));
  // Reply hands back the whole envelope, where Call gives just its data; the envelope is needed
  // here because the failure is reported in "code".
  auto outside_cfg = core.Reply("getConfig", "/etc/passwd");
  EXPECT_EQ(outside_cfg.at("code"), json::value(-1)) << outside_cfg;
  auto geo = core.CallText("updateGeoData", json::object{{"geo-type", "MMDB"}, {"geo-name", "/tmp/x.mmdb"}});
  EXPECT_NE(geo.as_string().find("path is not subpath of home directory"), std::string::npos) << geo;
  EXPECT_EQ(core.CallText("updateGeoData", json::object{{"geo-type", "geoip"}, {"geo-name", "/tmp/x"}}),
            json::value(""));
  auto bad = core.Call("validateConfig", "/etc/passwd");
  EXPECT_NE(bad.as_string().find("path is not subpath"), std::string::npos);

  // stopListener frees every port; shutdown answers and core stays.
  EXPECT_EQ(core.Call("stopListener"), json::value(true));
  EXPECT_TRUE(WaitPort(p.http, false));
  EXPECT_TRUE(WaitPort(p.socks, false));
  // The mixed listener now sits on the moved port, so that is the one to watch; p.mixed was
  // already closed by the patch.
  EXPECT_TRUE(WaitPort(moved, false));
  EXPECT_EQ(core.Call("shutdown"), json::value(true));
  // That this call is answered at all shows the process outlived "shutdown", and the false shows
  // that the engine inside it is no longer initialised.
  EXPECT_EQ(core.Call("getIsInit"), json::value(false));
}

// Runs the same two lookups once per DNS mode. In normal mode the answers are dnsmasq's own; in
// fake-ip mode they come from the configured range, and a connection to such an address has to
// find its way back to the name. The origin and dnsmasq are shared by both rounds, while the home
// directory, the ports and core are new for each, so no mapping carries over.
TEST(Engine, DNSServerNormalAndFakeIP) {
  Origin origin;
  Dnsmasq upstream({"/origin.test/127.0.0.1", "/other.test/10.9.8.7"});
  for (const std::string mode : {"normal", "fake-ip"}) {
    // Adds the mode to each failure message in this round, since both rounds run the same lines.
    SCOPED_TRACE(mode);
    TempDir home;
    Ports p;
    WriteConfig(home, fmt::format(R"(
socks-port: {}
bind-address: 127.0.0.1
ipv6: false
rules:
  - MATCH,DIRECT
dns:
  enable: true
  listen: 127.0.0.1:{}
  enhanced-mode: {}
  fake-ip-range: 198.18.0.1/16
  default-nameserver: [127.0.0.1:{}]
  nameserver: [127.0.0.1:{}]
)", p.socks, p.dns, mode, upstream.port(), upstream.port()));
    Core core(home);
    StartEngine(core, home);
    // This waits for the SOCKS port, not the DNS one. For the DNS port, kdig's own 3 second
    // timeout and one retry give the slack.
    ASSERT_TRUE(WaitPort(p.socks, true)) << core.Log();
    // stderr is merged into the result, so a kdig failure shows up in the comparison that fails
    // instead of as an unexplained empty string.
    auto dig = [&](const std::string& name) {
      return Shell(fmt::format("kdig +short +time=3 +retry=1 @127.0.0.1 -p {} {} A 2>&1", p.dns, name));
    };
    std::string other = dig("other.test");
    std::string origin_ip = dig("origin.test");
    if (mode == "normal") {
      EXPECT_EQ(other, "10.9.8.7\n") << core.Log();
      EXPECT_EQ(origin_ip, "127.0.0.1\n");
    } else {
      EXPECT_TRUE(other.starts_with("198.18.")) << other << core.Log();
      ASSERT_TRUE(origin_ip.starts_with("198.18.")) << origin_ip;
      // Two names must not share a fake address, or the way back from address to name would be
      // ambiguous.
      EXPECT_NE(other, origin_ip);
      // The fake address leads back to its name, which resolves upstream.
      std::string fake = origin_ip.substr(0, origin_ip.size() - 1);
      EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} http://{}:{}/", p.socks, fake, origin.port())),
                "hello from origin");
    }
    EXPECT_EQ(core.Call("stopListener"), json::value(true));
  }
}

// Follows proxy providers from loading to replacement. Loading is reported by events, so the test
// first polls for those, then checks the proxy table, the list of external providers, an update
// and content pushed from outside. Inline and file providers are treated differently by several
// methods, and most checks here pin down that difference.
TEST(Engine, ProvidersLoadInTheBackgroundAndReportLoaded) {
  TempDir home;
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before core starts and reads it.
  std::ofstream(home.File("file-provider.yaml")) << "proxies:\n  - {name: from-file, type: direct}\n";
  // This text does not go through fmt::format, so its YAML braces are single, unlike those in the
  // neighbouring tests.
  WriteConfig(home, R"(
proxy-providers:
  inl:
    type: inline
    payload:
      - {name: hop, type: direct}
  fp:
    type: file
    path: file-provider.yaml
proxy-groups:
  - {name: P, type: select, use: [inl]}
  - {name: Q, type: select, use: [fp]}
rules: ['MATCH,P']
)");
  Core core(home);
  StartEngine(core, home);
  // Looks for the exact type and data pair in the raw event lines. With "inl" the text searched
  // for is "type":"loaded","data":"inl", closing quote included, so a longer name with the same
  // beginning does not match.
  auto loaded = [&](std::string_view name) {
    std::string want = fmt::format(R"("type":"loaded","data":"{}")", name);
    for (const auto& e : core.events) {
      if (e.find(want) != std::string::npos) return true;
    }
    return false;
  };
  // "default" is no provider in the configuration above, yet core reports it as loaded too, so it
  // is awaited with the others. The call's result is dropped; the round trip is there so that
  // event lines arriving meanwhile can be taken in. At least 2 seconds pass before the loop gives
  // up.
  for (int i = 0; i < 200 && !(loaded("inl") && loaded("default") && loaded("fp")); ++i) {
    (void)core.Call("getIsInit");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(loaded("inl")) << core.Log();
  EXPECT_TRUE(loaded("default"));
  EXPECT_TRUE(loaded("fp"));
  auto proxies = core.Call("getProxies");
  EXPECT_TRUE(proxies.as_object().contains("hop")) << proxies;
  // The group has no proxies of its own, just "use: [inl]", so its first member can come from
  // nowhere but the provider's payload.
  EXPECT_EQ(proxies.at("P").at("now"), json::value("hop"));
  // An inline provider is in the table but not in the list of external ones.
  EXPECT_EQ(core.Call("getExternalProvider", "inl"), json::value(""));
  // An unknown name gets an error text, whereas the inline provider above, which is known but not
  // external, gets an empty string.
  EXPECT_EQ(core.Call("updateExternalProvider", "nope"), json::value("external provider is not exist"));
  auto external = json::parse(core.Call("getExternalProviders").as_string());
  // One entry remains: "fp". Both the inline provider and "default" are left out.
  ASSERT_EQ(external.as_array().size(), 1u) << external;
  EXPECT_EQ(external.at(0).at("name"), json::value("fp"));
  EXPECT_EQ(external.at(0).at("type"), json::value("Proxy"));
  EXPECT_EQ(external.at(0).at("vehicle-type"), json::value("File"));
  EXPECT_EQ(external.at(0).at("count"), json::value(1));
  // An update of the inline provider succeeds although it is not listed as external; side-loading
  // into it is refused at the end of this test.
  EXPECT_EQ(core.Call("updateExternalProvider", "inl"), json::value(""));
  EXPECT_EQ(core.Call("updateExternalProvider", "fp"), json::value(""));
  EXPECT_TRUE(core.Call("getProxies").as_object().contains("from-file"));
  // Side-loaded content replaces the list and the file; content that does
  // not parse is refused with the parser's words.
  EXPECT_EQ(core.CallText("sideLoadExternalProvider",
                          json::object{{"providerName", "fp"},
                                       {"data", "proxies:\n  - {name: side-loaded, type: direct}\n"}}),
            json::value(""));
  EXPECT_TRUE(core.Call("getProxies").as_object().contains("side-loaded"));
  // "proxies: 5" is well-formed YAML with the wrong shape, so the refusal comes from the check for
  // a list and not from the YAML syntax.
  EXPECT_NE(core.CallText("sideLoadExternalProvider", json::object{{"providerName", "fp"}, {"data", "proxies: 5"}}),
            json::value(""));
  EXPECT_EQ(core.CallText("sideLoadExternalProvider", json::object{{"providerName", "inl"}, {"data", "x"}}),
            json::value("not external provider"));
}

// Takes one core through a configuration of the wrong type, a good one and one whose rules do not
// resolve. Each is written over the same config.yaml and applied with setupConfig, whose reply is
// empty on success and the error text otherwise.
TEST(Engine, BrokenConfigFallsBackToDefaultsAndAFailingParseKeepsTheRunningOne) {
  Origin origin;
  TempDir home;
  Ports p;
  // This is valid YAML, but a list where a port number belongs, so it fails when the values are
  // read into the configuration.
  WriteConfig(home, "port: [not, a, number]\n");
  Core core(home);
  // The engine is initialised by hand here, because the first setupConfig is expected to fail and
  // its reply has to be examined.
  EXPECT_EQ(core.CallText("initUlmora", json::object{{"home-dir", home.Path()}}), json::value(true));
  auto reply = core.CallText("setupConfig", json::object{});
  EXPECT_NE(reply.as_string(), "");
  // After the error the engine still has a usable proxy table with the built-in entries in it.
  auto proxies = core.Call("getProxies");
  EXPECT_TRUE(proxies.as_object().contains("DIRECT"));

  WriteConfig(home, fmt::format("port: {}\nbind-address: 127.0.0.1\nmode: direct\n", p.http));
  EXPECT_EQ(core.CallText("setupConfig", json::object{}), json::value(""));
  // Listeners are started by a call of their own, so the wait for the port has to come after this
  // one.
  EXPECT_EQ(core.Call("startListener"), json::value(true));
  ASSERT_TRUE(WaitPort(p.http, true));
  // A configuration whose rules name an unknown proxy fails as a whole.
  WriteConfig(home, fmt::format("port: {}\nmode: global\nrules: ['MATCH,nowhere']\n", p.http));
  // The message carries the index of the rule, its text and the missing name, so that the user can
  // find the line: index 0 is the first rule.
  auto failed = core.CallText("setupConfig", json::object{});
  EXPECT_NE(failed.as_string().find("rules[0] [MATCH,nowhere] error: proxy [nowhere] not found"),
            std::string::npos) << failed;
  EXPECT_EQ(core.Call("stopListener"), json::value(true));
}

// Chains core to two real proxies, tinyproxy for HTTP and microsocks for SOCKS5 with a user name
// and password, and switches a select group between them. The logs of both peers tell which one
// carried a transfer, since the origin's answer is the same either way.
TEST(Engine, HttpAndSocks5UpstreamsInASelectGroup) {
  namespace testutil = common::testutil;
  if (testutil::FindProgram("tinyproxy").empty() || testutil::FindProgram("microsocks").empty()) {
    GTEST_SKIP() << "tinyproxy or microsocks not installed";
  }
  Origin origin;
  TempDir home;
  Ports p;
  testutil::TempDir peers("upstreams");
  const uint16_t http_up = testutil::FreeTCPPort(), socks_up = testutil::FreeTCPPort();
  peers.Write("tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                                            "Allow 127.0.0.1\nLogLevel Connect\n",
                                            http_up));
  // -d keeps tinyproxy in the foreground, so the process held here is the proxy itself and not a
  // parent that exits after forking.
  testutil::PeerProcess tinyproxy({"tinyproxy", "-d", "-c", peers.File("tinyproxy.conf").string()},
                                  peers.File("tinyproxy.log"));
  testutil::PeerProcess microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_up),
                                    "-u", "alice", "-P", "s3cret"},
                                   peers.File("microsocks.log"));
  // Both peers must accept connections before core sends anything to them; otherwise a failed
  // transfer would say nothing about core.
  ASSERT_TRUE(tinyproxy.WaitForTCPPort(http_up)) << tinyproxy.Log();
  ASSERT_TRUE(microsocks.WaitForTCPPort(socks_up)) << microsocks.Log();
  // The user name and password of up-socks must equal those given to microsocks above. udp is set
  // for up-socks alone, and the table checks below expect true there and false for up-http.
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
mode: rule
proxies:
  - {{name: up-http, type: http, server: 127.0.0.1, port: {}, headers: {{User-Agent: e2e}}}}
  - {{name: up-socks, type: socks5, server: 127.0.0.1, port: {}, username: alice, password: s3cret, udp: true, dialer-proxy: ""}}
proxy-groups:
  - {{name: Up, type: select, proxies: [up-http, up-socks]}}
rules:
  - MATCH,Up
)", p.mixed, http_up, socks_up));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();

  auto proxies = core.Call("getProxies");
  ASSERT_TRUE(proxies.is_object()) << proxies;
  EXPECT_EQ(proxies.at("up-http").at("type"), json::value("Http"));
  EXPECT_EQ(proxies.at("up-http").at("udp"), json::value(false));
  EXPECT_EQ(proxies.at("up-socks").at("type"), json::value("Socks5"));
  EXPECT_EQ(proxies.at("up-socks").at("udp"), json::value(true));
  EXPECT_EQ(proxies.at("up-socks").at("dialer-proxy"), json::value(""));

  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  const std::string via_mixed = fmt::format("-x http://127.0.0.1:{} ", p.mixed);
  const std::string socks_mixed = fmt::format("--socks5-hostname 127.0.0.1:{} ", p.mixed);
  // The first member carries it: tinyproxy sees the CONNECT.
  EXPECT_EQ(Curl(via_mixed + url), "hello from origin") << core.Log();
  EXPECT_NE(tinyproxy.Log().find(fmt::format("127.0.0.1:{}", origin.port())), std::string::npos)
      << tinyproxy.Log();
  // The absence of this word means that microsocks has not connected anywhere yet, so the first
  // transfer went through tinyproxy alone.
  EXPECT_EQ(microsocks.Log().find("connected"), std::string::npos) << microsocks.Log();
  EXPECT_EQ(core.CallText("changeProxy", json::object{{"group-name", "Up"}, {"proxy-name", "up-socks"}}),
            json::value(""));
  EXPECT_EQ(core.Call("getProxies").at("Up").at("now"), json::value("up-socks"));
  // The size of tinyproxy's log serves as a marker. Any connection after the switch would add
  // lines, so an unchanged size after two more transfers means that it saw neither.
  const size_t tinyproxy_seen = tinyproxy.Log().size();
  // Both client protocols are tried against the one mixed port, since the group's choice must not
  // depend on how the client came in.
  EXPECT_EQ(Curl(socks_mixed + url), "hello from origin") << core.Log();
  EXPECT_EQ(Curl(via_mixed + url), "hello from origin") << core.Log();
  EXPECT_EQ(tinyproxy.Log().size(), tinyproxy_seen) << "tinyproxy carried traffic after the switch";
  EXPECT_EQ(core.Call("stopListener"), json::value(true));
}

// TLS sniffing through the mixed port: a SOCKS5 client that sends the bare
// address still has its server name matched by the rules, and with override
// the connection is dialled by that name.
TEST(Engine, SniffedNamesMeetTheRules) {
  TempDir home;
  Ports p;
  uint16_t tls_port = FreePort();
  // The origin listens on 127.0.0.2 only: reaching it proves the connection
  // went to the sniffed name (mapped there by the hosts table), not to the
  // address the client sent.
  std::string key = home.File("key.pem"), cert = home.File("cert.pem");
  // The certificate is self-signed, which is why curl runs with -k below. Its subject plays no
  // part in the rules: what is sniffed is the name the client sends in its TLS greeting.
  Shell(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -keyout {} -out {} -days 2 "
                    "-subj /CN=allowed.test 2>&1", key, cert));
  // The server is forked before core is started. The child becomes openssl, or exits with 127 if
  // that program cannot be run, so it never goes on into the rest of the test.
  pid_t server = ::fork();
  if (server == 0) {
    // With the three standard streams on /dev/null the server neither reads the test's input nor
    // mixes its output into the test's.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string accept = fmt::format("127.0.0.2:{}", tls_port);
    ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-key", key.c_str(),
             "-cert", cert.c_str(), "-www", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
mode: rule
log-level: debug
hosts:
  allowed.test: 127.0.0.2
sniffer:
  enable: true
  parse-pure-ip: true
  sniff:
    TLS:
      ports: [{}]
      override-destination: true
rules:
  - DOMAIN,blocked.test,REJECT
  - MATCH,DIRECT
)", p.mixed, tls_port));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();

  // curl resolves the name itself and hands the proxy 127.0.0.1 only.
  auto via = [&](const std::string& name) {
    return Curl(fmt::format("-k -o /dev/null -w '%{{http_code}}' --socks5 127.0.0.1:{} "
                            "--resolve {}:{}:127.0.0.1 https://{}:{}/",
                            p.mixed, name, tls_port, name, tls_port));
  };
  EXPECT_EQ(via("allowed.test"), "200") << core.Log();
  // Any other code will do, since a connection refused before a response has no HTTP status; curl
  // then prints 000.
  EXPECT_NE(via("blocked.test"), "200");
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}

// Tries to delete the home directory under several spellings and checks after each one that its
// contents are still there. Paths that really lie below it must still be deletable, or refusing
// everything would pass as well.
TEST(Engine, DeleteFileNeverRemovesTheHomeDirectory) {
  TempDir home;
  WriteConfig(home, "mode: direct\n");
  fs::create_directories(home.File("sub"));
  std::ofstream(home.File("sub/f")) << "x";
  // The link lies inside the home directory and points back at it, so comparing the path as text
  // would take it for an ordinary entry.
  fs::create_symlink(home.Path(), home.File("self"));
  Core core(home);
  StartEngine(core, home);
  // These lead to the home directory itself: empty and dot paths, a step down and back up, the
  // absolute path with and without a slash, and the link. "sub/.." relies on "sub" having been
  // created above.
  const std::vector<std::string> roots = {"", ".", "./", "sub/..", home.Path(), home.Path() + "/", "self"};
  for (const std::string& path : roots) {
    auto reply = core.Call("deleteFile", json::string(path));
    ASSERT_TRUE(reply.is_string()) << path;
    EXPECT_NE(reply.as_string().find("refusing to delete"), std::string::npos) << path << ": " << reply;
    // Checked within the loop, so a failure names the spelling that did the damage and not just
    // the end result.
    EXPECT_TRUE(fs::exists(home.File("config.yaml"))) << path;
    EXPECT_TRUE(fs::exists(home.File("sub/f"))) << path;
  }
  // Files and directories inside it still go.
  EXPECT_EQ(core.Call("deleteFile", json::string("sub/f")), json::value(""));
  EXPECT_FALSE(fs::exists(home.File("sub/f")));
  EXPECT_EQ(core.Call("deleteFile", json::string("sub")), json::value(""));
  EXPECT_FALSE(fs::exists(home.File("sub")));
  // Deleting entries below the home directory leaves its other files alone.
  EXPECT_TRUE(fs::exists(home.File("config.yaml")));
  EXPECT_EQ(core.Call("stopListener"), json::value(true));
}

// What setupConfig refuses, validateConfig refuses with the same text, and
// the running configuration stays.
TEST(Engine, ConfigurationBytesAndPortsAreRefusedByBothCheckAndSetup) {
  TempDir home;
  Core core(home);
  // Initialises the engine without giving it a configuration, since the cases below are meant to
  // be refused one after the other by this same core.
  EXPECT_EQ(core.CallText("initUlmora", json::object{{"home-dir", home.Path()}}), json::value(true));
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The first entry passes its length, as a string built from a plain literal would end at the
  // NUL: 13 bytes of "mode: direct\n", the NUL at offset 13 and 17 more bytes make 31. 4294975186
  // is 2^32 + 7890, so a value cut to 32 bits would look like the valid port 7890; the range check
  // has to see the full number.
  const Case cases[] = {
      {std::string("mode: direct\n\0mixed-port: 7890\n", 31), "yaml: NUL byte at offset 13"},
      {"\xff\xfe\xfd", "yaml: invalid UTF-8 at offset 0"},
      {"mixed-port: 4294975186\n", "mixed-port: 4294975186 is not a port (0-65535)"},
      {"socks-port: 70000\n", "socks-port: 70000 is not a port (0-65535)"},
      {"port: -5\n", "port: -5 is not a port (0-65535)"},
      {"rules: ['MATCH,nowhere']\n", "rules[0] [MATCH,nowhere] error: proxy [nowhere] not found"},
  };
  for (const auto& c : cases) {
    {
      // The inner block closes the stream before core reads the file, and binary mode with an
      // explicit size writes the bytes exactly as listed, NUL included.
      std::ofstream out(home.File("config.yaml"), std::ios::binary | std::ios::trunc);
      out.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    }
    auto checked = core.Call("validateConfig", json::string(home.File("config.yaml")));
    auto setup = core.CallText("setupConfig", json::object{});
    ASSERT_TRUE(setup.is_string()) << c.error;
    EXPECT_NE(setup.as_string().find(c.error), std::string::npos) << c.error << ": " << setup;
    // The expected text needs to be just a part of the reply, but the two replies must be equal as
    // a whole, so checking and applying cannot drift apart in their wording.
    EXPECT_EQ(checked, setup) << c.error;
  }
  // A FIFO is refused at once instead of blocking the reader.
  fs::remove(home.File("config.yaml"));
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang both calls below.
  ASSERT_EQ(::mkfifo(home.File("config.yaml").c_str(), 0600), 0);
  const std::string not_regular = "open " + home.File("config.yaml") + ": not a regular file";
  EXPECT_EQ(core.Call("validateConfig", json::string(home.File("config.yaml"))), json::value(not_regular));
  EXPECT_EQ(core.CallText("setupConfig", json::object{}), json::value(not_regular));
  fs::remove(home.File("config.yaml"));

  // A port patch out of range is refused by name and changes nothing.
  WriteConfig(home, "mode: direct\n");
  // A good file is accepted after the whole run of refusals, and it gives the patches below a
  // valid configuration to act on.
  EXPECT_EQ(core.CallText("setupConfig", json::object{}), json::value(""));
  // The patches are sent as raw JSON text, so the numbers reach core just as written. Each is
  // outside 0 to 65535: above it, below it, and 2^32 + 7890 again.
  for (const char* patch : {R"({"mixed-port": 70000})", R"({"mixed-port": -5})", R"({"mixed-port": 4294975186})"}) {
    auto reply = core.Call("updateConfig", json::string(patch));
    ASSERT_TRUE(reply.is_string()) << patch;
    EXPECT_TRUE(reply.as_string().starts_with("mixed-port: ")) << patch << ": " << reply;
  }
}

}  // namespace
}  // namespace tarvok::tests

namespace tarvok::tests {
namespace {

// Rule providers of the three kinds in one configuration: a download from a
// loopback HTTP server (python3's http.server), a local file edited while
// core runs, and inline entries; curl through the mixed port shows which
// rule took each connection.
TEST(Engine, RuleProvidersRouteAndFollowTheirSources) {
  // The two origins let one port be refused while the other is reachable; after the edit the roles
  // swap.
  Origin first, second;
  TempDir home, site;
  std::ofstream(site.File("ads.txt")) << "# ad servers\n+.ads.example\n";
  const uint16_t web_port = FreePort();
  // The server hands out the site directory, so rewriting ads.txt there later is all it takes to
  // change what the next download returns.
  common::testutil::PeerProcess web({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                     site.Path(), std::to_string(web_port)},
                                    site.File("http.log"));
  ASSERT_TRUE(web.WaitForTCPPort(web_port)) << web.Log();
  std::ofstream(home.File("edit.yaml")) << fmt::format("payload:\n  - DST-PORT,{}\n", first.port());

  Ports p;
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
mode: rule
log-level: info
rule-providers:
  ads: {{type: http, behavior: domain, format: text, proxy: DIRECT, url: 'http://127.0.0.1:{}/ads.txt'}}
  edit: {{type: file, behavior: classical, path: edit.yaml}}
  lan: {{type: inline, behavior: ipcidr, payload: [127.0.0.3/32]}}
rules:
  - RULE-SET,ads,REJECT
  - RULE-SET,lan,DIRECT,src
  - RULE-SET,edit,REJECT
  - MATCH,DIRECT
)",
                                p.mixed, web_port));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();
  auto loaded = [&](std::string_view name) {
    std::string want = fmt::format(R"("type":"loaded","data":"{}")", name);
    for (const auto& e : core.events) {
      if (e.find(want) != std::string::npos) return true;
    }
    return false;
  };
  // The providers load in the background, so routing is not meaningful until all three have
  // reported. The wait lasts at least 3 seconds, since one of them goes over HTTP.
  for (int i = 0; i < 300 && !(loaded("ads") && loaded("edit") && loaded("lan")); ++i) {
    (void)core.Call("getIsInit");
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(loaded("ads") && loaded("edit") && loaded("lan")) << core.Log();

  const std::string via = fmt::format("-x http://127.0.0.1:{} ", p.mixed);
  const std::string first_url = fmt::format("http://127.0.0.1:{}/", first.port());
  const std::string second_url = fmt::format("http://127.0.0.1:{}/", second.port());
  // The downloaded set refuses its names before any lookup.
  auto ad = Curl(via + fmt::format("http://x.ads.example:{}/", second.port()));
  EXPECT_EQ(ad.find("hello"), std::string::npos) << ad;
  // The file's rule refuses the first origin, except for the source the
  // inline set sends DIRECT ("src": it is the source address that counts).
  EXPECT_EQ(Curl(via + first_url).find("hello"), std::string::npos);
  EXPECT_EQ(Curl("--interface 127.0.0.3 " + via + first_url), "hello from origin");
  // Before the edit no rule names this port, so the request falls through to MATCH,DIRECT.
  EXPECT_EQ(Curl(via + second_url), "hello from origin");

  // Edited while running: the watcher reloads the file and the rule follows.
  std::ofstream(home.File("edit.yaml"), std::ios::trunc)
      << fmt::format("payload:\n  - DST-PORT,{}\n", second.port());
  bool followed = false;
  // The moment of the reload is unknown, so the request is repeated until it is refused, with at
  // least 5 seconds of pauses before giving up.
  for (int i = 0; i < 100 && !followed; ++i) {
    followed = Curl(via + second_url).find("hello") == std::string::npos;
    if (!followed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(followed) << core.Log();
  // The first port is reachable again, so the new content replaced the old instead of being added
  // to it. It also shows that the refusal above was the rule's doing and not a proxy that had
  // stopped answering.
  EXPECT_EQ(Curl(via + first_url), "hello from origin");

  // The queries list the file and HTTP providers with their counts and
  // update times; the inline one is not external.
  auto external = json::parse(core.Call("getExternalProviders").as_string());
  ASSERT_EQ(external.as_array().size(), 2u) << external;
  EXPECT_EQ(external.at(0).at("name"), json::value("ads"));
  EXPECT_EQ(external.at(0).at("type"), json::value("Rule"));
  EXPECT_EQ(external.at(0).at("vehicle-type"), json::value("HTTP"));
  // ads.txt has two lines, but the one starting with # is a comment, so one rule is counted.
  EXPECT_EQ(external.at(0).at("count"), json::value(1));
  // The year-one timestamp is how an unset time is written; a provider that has loaded must report
  // something else.
  EXPECT_NE(external.at(0).at("update-at"), json::value("0001-01-01T00:00:00Z"));
  EXPECT_EQ(external.at(1).at("name"), json::value("edit"));
  EXPECT_EQ(external.at(1).at("vehicle-type"), json::value("File"));
  EXPECT_EQ(external.at(1).at("count"), json::value(1));
  auto one = json::parse(core.Call("getExternalProvider", "edit").as_string());
  EXPECT_NE(one.at("update-at"), json::value("0001-01-01T00:00:00Z"));
  EXPECT_EQ(core.Call("getExternalProvider", "lan"), json::value(""));

  // An update re-downloads; content pushed by the user interface replaces
  // the set, and content that does not parse keeps it.
  std::ofstream(site.File("ads.txt"), std::ios::trunc) << "+.ads.example\n+.more.example\n";
  EXPECT_EQ(core.Call("updateExternalProvider", "ads"), json::value(""));
  external = json::parse(core.Call("getExternalProviders").as_string());
  // The count is read straight after the update call without polling, so that call must not answer
  // before the new content is in place: two names now, one before.
  EXPECT_EQ(external.at(0).at("count"), json::value(2));
  EXPECT_EQ(core.CallText("sideLoadExternalProvider",
                          json::object{{"providerName", "edit"}, {"data", "payload:\n  - DST-PORT,1\n"}}),
            json::value(""));
  // The pushed content names port 1, so the second origin, refused since the edit, is reachable
  // again.
  EXPECT_EQ(Curl(via + second_url), "hello from origin");
  EXPECT_EQ(core.CallText("sideLoadExternalProvider", json::object{{"providerName", "edit"}, {"data", "no header"}}),
            json::value("file must have a `payload` field"));
  // Still reachable after the refused push, which shows that the set with port 1 stayed in force.
  EXPECT_EQ(Curl(via + second_url), "hello from origin");
}

// Counts matches by searching again one character after the last hit, so overlapping ones count
// too: "aa" occurs twice in "aaa". The text searched for should not be empty, as that matches at
// each position and gives the length plus one.
size_t Occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two neighbouring ports that were free a moment ago.
uint16_t FreePortPair() {
  for (int i = 0; i < 100; ++i) {
    uint16_t p = FreePort();
    // The upper bound keeps p + 1 within the port range. PortOpen is the quick test for a
    // listener; the bind below also catches a port that is taken without anything listening on it.
    if (p < 65535 && !PortOpen(p + 1)) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(p + 1);
      // The socket is bound but never listens, and it is closed at once, so the port is free again
      // for the caller. Another process may still take it in between, hence "a moment ago".
      bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      ::close(fd);
      if (free) return p;
    }
  }
  // After 100 rounds without a pair this returns a single free port, and nothing is known about
  // its neighbour.
  return FreePort();
}

// The listeners section: users of their own, port ranges, a UDP forward, an
// inbound that cannot start (its key pair does not load); a second apply
// keeps what is unchanged.
TEST(Engine, NamedInboundsStartKeepAndRestart) {
  Origin origin;
  Dnsmasq upstream({"/forward.test/10.1.2.3"});
  TempDir home;
  uint16_t http = FreePort(), socks = FreePortPair(), forward = FreePort(SOCK_DGRAM);
  // The two configurations differ in the HTTP password and nothing else, so whatever restarts on
  // the second apply does so because of that one value.
  auto config = [&](std::string_view password) {
    return fmt::format(R"(
log-level: info
ipv6: false
rules:
  - MATCH,DIRECT
listeners:
  - {{name: h, type: http, listen: 127.0.0.1, port: {}, users: [{{username: alice, password: {}}}]}}
  - {{name: s, type: socks, listen: 127.0.0.1, port: '{}-{}'}}
  - {{name: f, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}'}}
  - {{name: t, type: anytls, listen: 127.0.0.1, port: 1, certificate: c, private-key: k}}
)", http, password, socks, socks + 1, forward, upstream.port());
  };
  WriteConfig(home, config("one"));
  Core core(home);
  StartEngine(core, home);
  // Both ends of the SOCKS range are awaited, since the single entry "s" has to open two ports.
  ASSERT_TRUE(WaitPort(http, true) && WaitPort(socks, true) && WaitPort(socks + 1, true))
      << core.Log();
  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  // Without credentials the inbound asks for them with 407. A wrong password, tried after the
  // second apply, gives 403 instead.
  EXPECT_EQ(Curl(fmt::format("-o /dev/null -w '%{{http_code}}' --proxy 127.0.0.1:{} {}", http, url)),
            "407");
  EXPECT_EQ(Curl(fmt::format("--proxy 127.0.0.1:{} --proxy-user alice:one {}", http, url)),
            "hello from origin");
  // socks + 1 is an int by promotion; the cast gives both list elements one type, which the loop's
  // braced list requires.
  for (uint16_t port : {socks, static_cast<uint16_t>(socks + 1)}) {
    EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", port, url)), "hello from origin");
  }
  // The query goes to the tunnel's UDP port, not to a DNS server of core. dnsmasq's own answer
  // coming back shows that packets pass in both directions.
  EXPECT_EQ(Shell(fmt::format("kdig +short +time=3 +retry=1 @127.0.0.1 -p {} forward.test A 2>&1",
                              forward)),
            "10.1.2.3\n");
  // The broken inbound is reported in the log, while the checks above have already shown that the
  // other three run despite it.
  EXPECT_NE(core.Log().find("Listener t listen err: "), std::string::npos) << core.Log();

  // A transfer through the SOCKS inbound is under way while the
  // configuration is applied again with only the HTTP password changed.
  std::string slow;
  // The thread writes slow, and the test reads it after the join, so no lock is needed.
  std::thread transfer([&] {
    slow = Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}slow", socks, url));
  });
  // Applying suspends the dispatcher for a moment, so the transfer must be
  // under way before.
  for (int i = 0; i < 1000 && origin.SlowRequests() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Exactly one held request means that the transfer has reached the origin and is waiting there,
  // which is the state the second apply must not disturb.
  EXPECT_EQ(origin.SlowRequests(), 1);
  WriteConfig(home, config("two"));
  EXPECT_EQ(core.CallText("setupConfig", json::object{{"test-url", "http://127.0.0.1:1/"}}),
            json::value(""));
  // The origin is released after setupConfig has answered, so the transfer spans the whole apply.
  // A SOCKS inbound that was restarted and dropped its connections would leave slow without the
  // greeting.
  origin.ReleaseSlow();
  transfer.join();
  EXPECT_EQ(slow, "hello from origin");
  // The log is copied once so that the three counts describe the same moment. One line means
  // started once and kept; two for HTTP means started, then started again with the new password.
  std::string log = core.Log();
  EXPECT_EQ(Occurrences(log, "SOCKS[s] proxy listening at:"), 1u) << log;
  EXPECT_EQ(Occurrences(log, "Tunnel[f]("), 1u) << log;
  EXPECT_EQ(Occurrences(log, "HTTP[h] proxy listening at:"), 2u) << log;
  // The HTTP inbound has been opened anew, so its port is awaited again before the passwords are
  // tried.
  ASSERT_TRUE(WaitPort(http, true));
  EXPECT_EQ(Curl(fmt::format("-o /dev/null -w '%{{http_code}}' --proxy 127.0.0.1:{} --proxy-user "
                             "alice:one {}",
                             http, url)),
            "403");
  EXPECT_EQ(Curl(fmt::format("--proxy 127.0.0.1:{} --proxy-user alice:two {}", http, url)),
            "hello from origin");
  EXPECT_EQ(core.Call("stopListener"), json::value(true));
}

// The REST controller of a configured engine: the dashboard folder, a group
// switched over HTTP as the control channel then reports it, and a restart
// that comes back as the same program with the same arguments.
TEST(Engine, RestControllerSwitchesGroupsServesTheDashboardAndRestarts) {
  TempDir home;
  uint16_t api = FreePort();
  fs::create_directories(home.File("dash"));
  std::ofstream(home.File("dash/index.html")) << "<html>fixture dashboard</html>";
  // DIRECT comes first and is therefore the group's starting choice; the PUT below moves it to
  // REJECT, so the change is visible.
  WriteConfig(home, fmt::format(R"(
external-controller: 127.0.0.1:{}
secret: s3cret
external-ui: dash
log-level: info
proxy-groups:
  - {{name: Proxy, type: select, proxies: [DIRECT, REJECT]}}
rules:
  - MATCH,Proxy
)", api));
  // The control channel is set up by hand because the restarted program dials in again, and the
  // listener has to be at hand for that second connection.
  auto ui = cc::UiListener::ListenTCP();
  ASSERT_TRUE(ui);
  auto core = cc::CoreProcess::Start(TARVOK_CORE_BINARY, {ui->Argument()},
                                     {home.File("stdout"), home.File("stderr")});
  ASSERT_TRUE(core) << core.error().Message();
  int next_id = 0;
  // Sends one action and waits for the reply with the same id; lines that are not that reply go to
  // an empty handler and are dropped. A missing reply is recorded as a failure and yields a JSON
  // null, so a following at() on the result would throw.
  auto call = [&](cc::UiConn& conn, std::string_view method, const json::value& data) {
    std::string id = std::to_string(++next_id);
    EXPECT_TRUE(conn.SendAction(id, method, data));
    auto line = conn.ReadReply(id, 30s, [](std::string_view) {});
    EXPECT_TRUE(line) << method;
    return line ? json::parse(*line).as_object()["data"] : json::value();
  };
  // These methods take their arguments as a JSON string that contains the serialised object, not
  // as a nested object.
  auto text = [](const json::object& o) { return json::value(json::string(json::serialize(o))); };
  auto conn = ui->Accept(30s);
  ASSERT_TRUE(conn) << conn.error().Message();
  call(*conn, "initUlmora", text({{"home-dir", home.Path()}, {"version", 1}}));
  call(*conn, "setupConfig", text({{"test-url", "http://127.0.0.1:1/"}}));
  ASSERT_TRUE(WaitPort(api, true));

  std::string base = fmt::format("http://127.0.0.1:{}", api);
  // The dashboard is served without a token, whereas the API request that follows is turned away
  // with 401 for lack of one.
  EXPECT_EQ(Curl(base + "/ui/"), "<html>fixture dashboard</html>");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + base + "/proxies/Proxy"), "401");
  EXPECT_EQ(Curl("-X PUT -H 'Authorization: Bearer s3cret' -d '{\"name\":\"REJECT\"}' -w '%{http_code}' " +
                 base + "/proxies/Proxy"),
            "204");
  // The change was made over HTTP and is read back over the control channel, so both must work on
  // the same group state.
  EXPECT_EQ(call(*conn, "getProxies", nullptr).at("Proxy").at("now"), json::value("REJECT"));

  // The control channel moves the controller: the new address is served
  // with the configured secret and dashboard, the old one no longer.
  uint16_t moved = FreePort();
  EXPECT_EQ(call(*conn, "updateConfig",
                 text({{"external-controller", fmt::format("127.0.0.1:{}", moved)}})),
            json::value(""));
  ASSERT_TRUE(WaitPort(moved, true));
  EXPECT_TRUE(WaitPort(api, false));
  base = fmt::format("http://127.0.0.1:{}", moved);
  // Asked without and then with the token, so the move is shown to have kept the secret instead of
  // opening the API.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + base + "/version"), "401");
  EXPECT_EQ(
      Curl("-H 'Authorization: Bearer s3cret' -o /dev/null -w '%{http_code}' " + base + "/version"),
      "200");
  EXPECT_EQ(Curl(base + "/ui/"), "<html>fixture dashboard</html>");

  // Reads the whole file through stream buffer iterators, which keep NUL bytes and whitespace.
  // Both matter, as cmdline and environ separate their entries with NULs.
  auto proc = [&](const char* what) {
    std::ifstream in(fmt::format("/proc/{}/{}", core->pid(), what));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto cmdline = [&] { return proc("cmdline"); };
  // Both are recorded before the restart, because /proc describes the new program image as soon as
  // the process has replaced itself.
  std::string before = cmdline();
  std::string environment = proc("environ");
  EXPECT_EQ(Curl("-X POST -H 'Authorization: Bearer s3cret' " + base + "/restart"),
            "{\"status\":\"ok\"}\n");
  // The same process image again: it dials the user interface anew.
  auto again = ui->Accept(60s);
  ASSERT_TRUE(again) << again.error().Message();
  // /proc is read with the process id from the first start, so equal arguments here mean that the
  // same process runs the same command line again.
  EXPECT_EQ(cmdline(), before);
  // The current environment is passed on: the one it started with and what
  // the engine set since.
  auto entries = [](const std::string& block) {
    std::set<std::string> out;
    // Splits at the NULs: for "A=1", NUL, "B=2", NUL the first entry ends at 3, the next search
    // starts at 4, and position 8 equals the size and ends the loop. A last entry without its NUL
    // runs to the end of the block.
    for (size_t at = 0; at < block.size();) {
      size_t end = block.find('\0', at);
      if (end == std::string::npos) end = block.size();
      out.insert(block.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  auto after = entries(proc("environ"));
  // Checks in one direction: each old entry must still be present, while additional ones set by
  // the engine are allowed.
  for (const auto& e : entries(environment)) EXPECT_TRUE(after.count(e)) << e;
  // A wait of zero length just asks for the state; no value means that the process has not exited.
  // Had the restart started a new process and ended this one, an exit status would be there.
  EXPECT_FALSE(core->Wait(0ms).has_value()) << "the same process goes on";
  again->Close();
  conn->Close();
  core->Wait(10s);
}

}  // namespace
}  // namespace tarvok::tests
