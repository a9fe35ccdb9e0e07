/*
 * Checks the controller's routes from outside: each fixture test starts the server on a loopback
 * port, sends HTTP requests and compares status and body. The proxy table, tunnel mode, resolvers
 * and UI updater are process-wide, so the tests install what they need and the fixtures or the
 * tests themselves put most of it back. DnsRoutesTest extends RoutesTest with a loopback resolver,
 * while the plain fixture runs without one. The base64url decoder is tested directly, with no
 * server.
 */
#include "hub/route/routes.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/testing.h"
#include "common/testutil/peer.h"
#include "component/resolver/resolver.h"
#include "component/updater/testing.h"
#include "component/updater/ui.h"
#include "constant/path.h"
#include "hub/route/testing.h"
#include "lib/dns/message.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tarvok::hub::route {
namespace {

namespace t = testing;

// The leading "::" is needed: inside this namespace a bare `testing` names the route test helpers,
// not GoogleTest.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    // A free port is picked for each test, so one left busy by an earlier server does not matter.
    cfg.Addr = "127.0.0.1:" + std::to_string(common::testutil::FreeTCPPort());
    // Mounts DoH outside the names the API serves; a path such as "/dns/x" would be turned down by
    // router().
    cfg.DohServer = "/dns-query";
    t::Start(cfg);
    // The address is taken from the running server, so it can be read only after Start.
    addr_ = CurrentAddrs().tcp;
    tunnel::ProxyTable proxies;
    // DIRECT is the one proxy in the table, which the exact replies below rely on, such as the
    // empty list from "/group".
    proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    tunnel::UpdateProxiesForTest(std::move(proxies), {});
  }
  void TearDown() override {
    // The server stops before the table is emptied, so no request meets a half-cleared state.
    t::StopAll();
    tunnel::UpdateProxiesForTest({}, {});
  }
  t::Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extra = "") {
    return t::Request(addr_, method, target, extra, body);
  }
  std::string addr_;
};

TEST_F(RoutesTest, ProxyRoutesTable) {
  // DIRECT exists but is neither a group nor a selector, hence 404 under "/group" and "Must be a
  // Selector" on PUT. The delay rows are refused for a time-out of 40000, above the limit of
  // 32767, for a missing time-out and for a bad `expected`; with 5000 the request is accepted and
  // the test itself fails, giving 503.
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;  // "" = not checked
  } cases[] = {
      {"GET", "/proxies/nope", "", 404, "{\"message\":\"Resource not found\"}\n"},
      {"GET", "/proxies/DIRECT", "", 200, ""},
      {"GET", "/group/DIRECT", "", 404, "{\"message\":\"Resource not found\"}\n"},
      {"PUT", "/proxies/DIRECT", "{\"name\":\"x\"}", 400, "{\"message\":\"Must be a Selector\"}\n"},
      {"PUT", "/proxies/DIRECT", "{\"name\":5}", 400, "{\"message\":\"Body invalid\"}\n"},
      {"PUT", "/proxies/DIRECT", "not json", 400, "{\"message\":\"Body invalid\"}\n"},
      {"DELETE", "/proxies/DIRECT", "", 400, "{\"message\":\"Body invalid\"}\n"},
      {"GET", "/proxies/DIRECT/delay?url=http://127.0.0.1:1/&timeout=40000", "", 400,
       "{\"message\":\"Body invalid\"}\n"},
      {"GET", "/proxies/DIRECT/delay?url=http://127.0.0.1:1/", "", 400,
       "{\"message\":\"Body invalid\"}\n"},
      {"GET", "/proxies/DIRECT/delay?url=http://127.0.0.1:1/&timeout=1000&expected=x", "", 400,
       "{\"message\":\"Body invalid\"}\n"},
      // Nothing listens on port 1: the test fails at once.
      {"GET", "/proxies/DIRECT/delay?url=http://127.0.0.1:1/&timeout=5000", "", 503,
       "{\"message\":\"An error occurred in the delay test\"}\n"},
      {"GET", "/group", "", 200, "{\"proxies\":[]}\n"},
      {"GET", "/providers/proxies", "", 200, "{\"providers\":{}}\n"},
      {"GET", "/providers/proxies/none", "", 404, ""},
      {"GET", "/providers/rules", "", 200, "{\"providers\":{}}\n"},
      {"GET", "/rules", "", 200, "{\"rules\":[]}\n"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    // The rows share one assertion, so the method and target are printed to tell which row failed.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (!c.reply.empty()) { EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target; }
  }
  auto all = Call("GET", "/proxies");
  // Only the start of the entry is looked for, so the test does not depend on the proxy's other
  // fields.
  EXPECT_NE(all.body.find("\"DIRECT\":{"), std::string::npos) << all.body;
}

TEST_F(RoutesTest, PatchConfigsAppliesAllOrNothing) {
  tunnel::SetMode(tunnel::TunnelMode::kRule);
  // The log level is valid and stands first, the mode is not valid. The two checks after the reply
  // show that neither was applied, so the whole body must be judged before anything changes.
  auto bad = Call("PATCH", "/configs", "{\"log-level\":\"error\",\"mode\":\"fast\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kRule);
  EXPECT_NE(log::Level(), log::LogLevel::kError);

  EXPECT_EQ(Call("PATCH", "/configs", "{\"mode\":\"GLOBAL\",\"tcptun-config\":\"x\"}").status, 204);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kGlobal);
  // A port has 16 bits, so 70000 exceeds the highest value of 65535.
  EXPECT_EQ(Call("PATCH", "/configs", "{\"port\":70000}").status, 400);
  // An empty patch changes nothing and still succeeds.
  EXPECT_EQ(Call("PATCH", "/configs", "{}").status, 204);
  // Undoes the GLOBAL set above, since the mode is process-wide and outlives this test.
  tunnel::SetMode(tunnel::TunnelMode::kRule);
  auto general = Call("GET", "/configs");
  EXPECT_EQ(general.status, 200);
  // rfind with position 0 can match only at the start, so this checks that "port" is the first
  // field.
  EXPECT_EQ(general.body.rfind("{\"port\":", 0), 0u) << general.body;
}

TEST_F(RoutesTest, PutConfigsChecksThePath) {
  common::testutil::TempDir home("home");
  // Set before the requests because the third row depends on it: the path there is absolute but
  // lies outside this folder.
  constant::EnginePath().SetHomeDir(home.Path().string());
  // The rows fail at different stages: a relative path, a path of the wrong type, an absolute path
  // outside the home folder, and a payload whose YAML list is never closed. The last has no
  // expected message, so only its status is checked.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"{\"path\":\"config.yaml\"}", 400, "path is not a absolute path"},
      {"{\"path\":5}", 400, "Body invalid"},
      {"{\"path\":\"/etc/passwd\"}", 400,
       "path is not subpath of home directory or SAFE_PATHS: /etc/passwd"},
      {"{\"payload\":\"mode: [\"}", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("PUT", "/configs", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.message.empty()) {
      // A find result of 0 means that the body starts with this text; what follows it is left
      // open.
      EXPECT_EQ(r.body.find("{\"message\":\"" + c.message), 0u) << c.body << " -> " << r.body;
    }
  }
}

// Without a recorded program path neither a restart nor a core update
// starts; the dashboard route reports the download's own failure.
TEST_F(RoutesTest, RestartUpgradeAndDashboardRoutes) {
  const std::string no_path = "{\"message\":\"getting path: cannot find executable path\"}\n";
  EXPECT_EQ(Call("POST", "/restart").body, no_path);
  // The missing program path is reported even though channel and force are given, so no download
  // is needed for this answer.
  auto upgrade = Call("POST", "/upgrade?channel=alpha&force=TRUE");
  EXPECT_EQ(upgrade.status, 500);
  EXPECT_EQ(upgrade.body, no_path);

  common::testutil::TempDir dir("route-ui");
  constant::EnginePath().SetHomeDir(dir.Path().string());
  component::updater::testing::FileServer files;
  // The archive wraps its page in a "dist/" folder. The final check reads index.html directly in
  // the UI folder, so the update has to strip that top level.
  files.Put("/ui.zip", component::updater::testing::MakeArchive(
                           true, {{"dist/", "", component::updater::testing::Entry::kDir},
                                  {"dist/index.html", "new dashboard"}}));
  auto ui = dir.Path() / "ui";
  std::filesystem::create_directories(ui);
  // An existing page makes both outcomes visible: it must survive the failed download and be
  // replaced by the good one.
  dir.Write("ui/index.html", "old dashboard");
  // Swaps the process-wide updater for one that fetches the given file from the local server into
  // the test's UI folder.
  auto use = [&](const std::string& path) {
    component::updater::SetDefaultUIUpdater(
        std::make_shared<component::updater::UIUpdater>(files.Base() + path, ui.string(), true));
  };
  // The server was never given this file, so it answers 404, and the route must pass that text on.
  use("missing.zip");
  auto failed = Call("POST", "/upgrade/ui");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"message\":\"can't download file: 404 Not Found\"}\n");
  EXPECT_EQ(common::testutil::ReadFile(ui / "index.html"), "old dashboard");
  use("ui.zip");
  auto ok = Call("POST", "/upgrade/ui");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(common::testutil::ReadFile(ui / "index.html"), "new dashboard");
  // The updater is process-wide, while the file server and folder end with this test. The checks
  // above are EXPECT, which do not return early, so this line is reached after a failed one too.
  component::updater::SetDefaultUIUpdater(nullptr);
}

TEST_F(RoutesTest, DnsRoutesWithoutDnsSection) {
  auto q = Call("GET", "/dns/query?name=example.com");
  EXPECT_EQ(q.status, 500);
  EXPECT_EQ(q.body, "{\"message\":\"DNS section is disabled\"}\n");
  // "AAAB" decodes to the bytes 0, 0, 1, too short for a DNS header of 12 bytes. The reply still
  // names the disabled section, and in plain text instead of JSON.
  auto doh = Call("GET", "/dns-query?dns=AAAB");
  EXPECT_EQ(doh.status, 500);
  EXPECT_EQ(doh.body, "DNS section is disabled");
  // Flushing succeeds even though no DNS section is configured.
  EXPECT_EQ(Call("POST", "/cache/fakeip/flush").status, 204);
  EXPECT_EQ(Call("POST", "/cache/dns/flush").status, 204);
}

// The delay limit of 32767 ms holds for single proxies only: a group's test
// takes any time-out.
TEST_F(RoutesTest, GroupDelayTakesTimeoutsOverTheProxyLimit) {
  // One proxy object serves both as the table's DIRECT and as the group's member.
  auto direct = adapter::NewProxy(adapter::outbound::NewDirect());
  adapter::outboundgroup::GroupCommonOption o;
  o.Name = "G";
  o.URL = "http://127.0.0.1:1/";
  auto provider = std::make_shared<adapter::outboundgroup::testing::FakeProvider>(
      "p", std::vector<adapter::outboundgroup::ProxyPtr>{direct});
  tunnel::ProxyTable proxies;
  proxies["DIRECT"] = direct;
  proxies["G"] = adapter::NewProxy(adapter::outboundgroup::NewSelector(o, {provider}));
  // Replaces the table from SetUp; TearDown empties it again.
  tunnel::UpdateProxiesForTest(std::move(proxies), {});
  const std::string query = "delay?url=http://127.0.0.1:1/&timeout=40000";
  // The same G with the same query is refused here and accepted under "/group", so the limit
  // belongs to the route and not to the kind of proxy.
  EXPECT_EQ(Call("GET", "/proxies/G/" + query).body, "{\"message\":\"Body invalid\"}\n");
  auto group = Call("GET", "/group/G/" + query);
  // Nothing listens on port 1, so the test cannot succeed. Only the refusal of the time-out is
  // ruled out, not which failure comes back.
  EXPECT_NE(group.status, 400) << group.body;
  EXPECT_EQ(group.body.find("Body invalid"), std::string::npos) << group.body;
  // A time-out that is no number is still refused for groups.
  EXPECT_EQ(Call("GET", "/group/G/delay?url=http://127.0.0.1:1/&timeout=x").status, 400);
  // Selecting works for a member of the group; the next line shows that an unknown name is
  // refused.
  EXPECT_EQ(Call("PUT", "/proxies/G", "{\"name\":\"DIRECT\"}").status, 204);
  EXPECT_EQ(Call("PUT", "/proxies/G", "{\"name\":\"nope\"}").status, 400);
}

// Encodes without padding, as the DoH query needs. Bytes enter acc from the right and leave in
// groups of 6 bits: {0, 1} gives "A", "A" and 4 bits left over, 0001, which are shifted by 2 to 4
// and give "E", so "AAE".
std::string Base64URL(const std::vector<uint8_t>& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : in) {
    // Old bits may fall off the top of acc, which does no harm: at most 4 bits are still waiting
    // when a new byte comes in.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += abc[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
  return out;
}

// The fixed ID 0x1234 lets the DoH test recognise its own query in the reply. A failed Pack gives
// an empty string.
std::string Packed(const std::string& name, uint16_t type) {
  auto wire = lib::dns::Message::NewQuery(name, type, 0x1234).Pack();
  return wire ? std::string(wire->begin(), wire->end()) : "";
}

class DnsRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    auto dns = std::make_shared<t::LoopbackDNS>();
    // One object is stored in both places, so the server answers from the loopback data whichever
    // of the two a route uses.
    component::resolver::DefaultResolver.Store(dns);
    component::resolver::DefaultService.Store(dns);
  }
  void TearDown() override {
    // Undone in reverse order: the resolvers go first, then the server and the table. Left in
    // place, they would break the test that expects DNS to be disabled.
    component::resolver::DefaultResolver.Store(nullptr);
    component::resolver::DefaultService.Store(nullptr);
    RoutesTest::TearDown();
  }
};

// The rows fix the details of the JSON form: the type defaults to A (1), a name gets its final dot
// once and not twice, and empty sections are left out. Type names count by case, so "AAAA" is 28
// while "aaaa" is refused.
TEST_F(DnsRoutesTest, QueryRouteTypesNamesAndSections) {
  struct Case {
    std::string target;
    int status;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"/dns/query?name=example.com",
       200,
       {"\"Answer\":[{\"TTL\":60,\"data\":\"127.0.0.1\",\"name\":\"example.com.\",\"type\":1}]",
        "\"Question\":[{\"Name\":\"example.com.\",\"Qclass\":1,\"Qtype\":1}]", "\"TC\":false"},
       {}},
      {"/dns/query?name=example.com.&type=AAAA",
       200,
       {"\"Name\":\"example.com.\"", "\"Qtype\":28", "\"AD\":", "\"RD\":true", "\"Status\":0"},
       {"Answer", "Authority", "Additional", "example.com..\""}},
      {"/dns/query?name=example.com&type=aaaa", 400, {"{\"message\":\"invalid query type\"}"}, {}},
      {"/dns/query?name=example.com&type=BOGUS", 400, {"{\"message\":\"invalid query type\"}"}, {}},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    for (const auto& p : c.present)
      EXPECT_NE(r.body.find(p), std::string::npos) << c.target << ": " << r.body;
    for (const auto& a : c.absent)
      EXPECT_EQ(r.body.find(a), std::string::npos) << c.target << ": " << r.body;
  }
}

// The content type is compared as a whole, so even a harmless parameter is refused. Errors come
// back as plain text, while an empty `reply` sends the row on to the checks of the DNS message.
TEST_F(DnsRoutesTest, DohMethodsContentTypesAndTruncation) {
  std::string small = Packed("small.test.", 1);
  ASSERT_FALSE(small.empty());
  struct Case {
    std::string name, method, target, extra, body;
    int status;
    std::string reply;  // "" = a DNS message
  } cases[] = {
      {"GET", "GET", "/dns-query?dns=" + Base64URL({small.begin(), small.end()}), "", "", 200, ""},
      {"POST", "POST", "/dns-query", "Content-Type: application/dns-message\r\n", small, 200, ""},
      {"POST with a parameter", "POST", "/dns-query",
       "Content-Type: application/dns-message; charset=utf-8\r\n", small, 500,
       "invalid content-type"},
      {"POST without a type", "POST", "/dns-query", "", small, 500, "invalid content-type"},
      {"padded", "GET", "/dns-query?dns=AAE=", "", "", 500, "illegal base64 data at input byte 3"},
      {"other method", "PUT", "/dns-query", "", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body, c.extra);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
      // An error text is no DNS message, so the parsing below must be skipped.
      continue;
    }
    EXPECT_EQ(r.headers["content-type"], "application/dns-message") << c.name;
    auto m = lib::dns::Message::Parse(
        std::span(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()));
    ASSERT_TRUE(m) << c.name;
    // A reply must carry the ID of its query, here the one set in Packed.
    EXPECT_EQ(m->Id(), 0x1234) << c.name;
    ASSERT_EQ(m->Answer().size(), 1u) << c.name;
  }
  // A missing "dns" is an empty message, which does not unpack.
  auto missing = Call("GET", "/dns-query");
  EXPECT_EQ(missing.status, 500);
  // The wording comes from the DNS parser, so only its presence is checked.
  EXPECT_FALSE(missing.body.empty());

  // 300 A records do not fit: the answer is cut to 2048 bytes and says so.
  std::string big = Packed("big.test.", 1);
  auto r = Call("GET", "/dns-query?dns=" + Base64URL({big.begin(), big.end()}));
  ASSERT_EQ(r.status, 200) << r.body;
  // An A record takes at least 16 bytes even with a compressed name, so 300 of them need 4800 or
  // more and cannot fit.
  EXPECT_LE(r.body.size(), 2048u);
  auto m = lib::dns::Message::Parse(
      std::span(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Truncated());
  EXPECT_LT(m->Answer().size(), 300u);
  // Cutting the answer must leave the question whole, so that the client can still match the
  // reply.
  EXPECT_EQ(m->Questions().at(0).name, "big.test.");
}

// The good inputs cover the unpadded form and the two characters of the URL alphabet, '_' (63) and
// '-' (62). Padding is refused at its index 3, and '+' belongs to the standard alphabet only. Five
// characters leave a single one in the last group, whose 6 bits cannot make a byte. Empty text is
// valid and gives no bytes.
TEST(DecodeBase64URL, RefusesPaddingAndStrayCharacters) {
  EXPECT_EQ(*detail::DecodeBase64URL("AAE"), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(*detail::DecodeBase64URL("_-8"), (std::vector<uint8_t>{0xff, 0xef}));
  EXPECT_EQ(detail::DecodeBase64URL("AAE=").error().Message(), "illegal base64 data at input byte 3");
  EXPECT_FALSE(detail::DecodeBase64URL("A+E"));
  EXPECT_FALSE(detail::DecodeBase64URL("AAAAA"));
  EXPECT_TRUE(detail::DecodeBase64URL("")->empty());
}

}  // namespace
}  // namespace tarvok::hub::route
