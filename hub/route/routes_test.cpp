#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "constant/path.h"
#include "common/testutil/peer.h"
#include "hub/route/routes.h"
#include "hub/route/testing.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tarvok::hub::route {
namespace {

namespace t = testing;

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.Addr = "127.0.0.1:" + std::to_string(common::testutil::FreeTCPPort());
    cfg.DohServer = "/dns-query";
    t::Start(cfg);
    addr_ = CurrentAddrs().tcp;
    tunnel::ProxyTable proxies;
    proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    tunnel::UpdateProxies(std::move(proxies), {});
  }
  void TearDown() override {
    t::StopAll();
    tunnel::UpdateProxies({}, {});
  }
  t::Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extra = "") {
    return t::Request(addr_, method, target, extra, body);
  }
  std::string addr_;
};

TEST_F(RoutesTest, ProxyRoutesTable) {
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
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
  }
  auto all = Call("GET", "/proxies");
  EXPECT_NE(all.body.find("\"DIRECT\":{"), std::string::npos) << all.body;
}

TEST_F(RoutesTest, PatchConfigsAppliesAllOrNothing) {
  tunnel::SetMode(tunnel::TunnelMode::kRule);
  auto bad = Call("PATCH", "/configs", "{\"log-level\":\"error\",\"mode\":\"fast\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kRule);
  EXPECT_NE(log::Level(), log::LogLevel::kError);

  EXPECT_EQ(Call("PATCH", "/configs", "{\"mode\":\"GLOBAL\",\"tcptun-config\":\"x\"}").status, 204);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kGlobal);
  EXPECT_EQ(Call("PATCH", "/configs", "{\"port\":70000}").status, 400);
  EXPECT_EQ(Call("PATCH", "/configs", "{}").status, 204);
  tunnel::SetMode(tunnel::TunnelMode::kRule);
  auto general = Call("GET", "/configs");
  EXPECT_EQ(general.status, 200);
  EXPECT_EQ(general.body.rfind("{\"port\":", 0), 0u) << general.body;
}

TEST_F(RoutesTest, PutConfigsChecksThePath) {
  common::testutil::TempDir home("home");
  constant::EnginePath().SetHomeDir(home.Path().string());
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
      EXPECT_EQ(r.body.find("{\"message\":\"" + c.message), 0u) << c.body << " -> " << r.body;
    }
  }
}

TEST_F(RoutesTest, DnsRoutesWithoutDnsSection) {
  auto q = Call("GET", "/dns/query?name=example.com");
  EXPECT_EQ(q.status, 500);
  EXPECT_EQ(q.body, "{\"message\":\"DNS section is disabled\"}\n");
  auto doh = Call("GET", "/dns-query?dns=AAAB");
  EXPECT_EQ(doh.status, 500);
  EXPECT_EQ(doh.body, "DNS section is disabled");
  EXPECT_EQ(Call("POST", "/cache/fakeip/flush").status, 204);
  EXPECT_EQ(Call("POST", "/cache/dns/flush").status, 204);
}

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
