// Clients that fail the REALITY check meet a real HTTPS site (nghttpd on
// loopback) through the pass-through relay; our client sees the site's
// certificate, fails, and sends the one HTTP/2 GET a browser would.
#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "listener/tls/reality/reality_testing.h"

namespace tarvok::listener::tls::reality {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the REALITY pair helpers
namespace testutil = common::testutil;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RealityPeer, UnauthenticatedClientsLandOnTheCamouflageSite) {
  if (testutil::FindProgram("nghttpd").empty()) GTEST_SKIP() << "nghttpd (nghttp2-server) not installed";
  testutil::TempDir dir("reality");
  auto ca = component::ca::testing::MakeCA("camouflage root");
  auto leaf = component::ca::testing::MakeLeaf(ca, {kServerName});
  auto cert = dir.Write("cert.pem", leaf.pem);
  auto key = dir.Write("key.pem", leaf.key_pem);
  // The client's ordinary verification trusts the site like a browser would.
  ASSERT_TRUE(component::ca::AddCertificate(ca.pem));
  uint16_t port = testutil::FreeTCPPort();
  // Line-buffered: its log is read while it runs.
  testutil::PeerProcess site({"stdbuf", "-oL", "nghttpd", "-v", "-a", "127.0.0.1", std::to_string(port), key.string(), cert.string()},
                             dir.File("nghttpd.log"));
  ASSERT_TRUE(site.WaitForTCPPort(port)) << site.Log();

  struct Case {
    const char* name;
    std::function<void(component::tls::RealityConfig*)> edit;
    Fixture::Clock clock;
  };
  const Case cases[] = {
      {"wrong key", [](auto* rc) { rc->PublicKey[5] ^= 0x40; }, nullptr},
      {"unknown short id", [](auto* rc) { rc->ShortID = {0x12, 0x34}; }, nullptr},
      {"clock off by five minutes", [](auto*) {}, [] { return std::chrono::system_clock::now() + 5min; }},
  };
  size_t gets = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("", c.clock, {}, port);
    auto rc = f.ClientConfig();
    c.edit(&rc);
    auto got = f.Dial(rc);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), component::tls::ErrRealityAuthenticationFailed())) << got.error().Message();
    EXPECT_EQ(got.error().Message(), "REALITY authentication failed");
    ++gets;
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
      seen = Count(site.Log(), "cookie: padding=0") == gets;
      if (!seen) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(seen) << site.Log();
    auto records = f.tunnel->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Type, constant::Type::kINNER);
    EXPECT_EQ(records[0]->DstPort, port);
  }
  std::string log = site.Log();
  EXPECT_EQ(Count(log, ":method: GET"), gets) << log;
  EXPECT_EQ(Count(log, "user-agent: Chrome"), gets);
  component::ca::ResetCertificate();
}

}  // namespace
}  // namespace tarvok::listener::tls::reality
