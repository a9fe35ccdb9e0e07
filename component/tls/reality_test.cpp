#include "component/tls/reality.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/fingerprint.h"

namespace tarvok::component::tls {
namespace {

using namespace std::chrono_literals;
using common::net::testing::Await;
using common::net::testing::TcpPair;
using common::net::testing::Worker;

TEST(RealityClient, ChromeSwapRule) {
  struct Case {
    HelloID id;
    bool support_mlkem;
    HelloID want;
  };
  const Case cases[] = {
      {HelloChromeAuto(), false, HelloChrome120()},
      {HelloChromeAuto(), true, HelloChromeAuto()},
      {HelloChrome120(), false, HelloChrome120()},
      {{"Firefox", "120", {}, {}}, false, {"Firefox", "120", {}, {}}},
      // Another seed or weights is another identity: never replaced.
      {{"Chrome", "133", std::array<uint8_t, 32>{}, {}}, false, {"Chrome", "133", std::array<uint8_t, 32>{}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::RealityHelloID(c.id, c.support_mlkem), c.want) << c.id.client << " " << c.id.version;
  }
}

// A site that completes TLS with a certificate the client trusts and then
// never answers a request: the fallback must still let go of the socket.
TEST(RealityClient, FallbackToASilentSiteIsBounded) {
  detail::SetFallbackResponseTimeout(200ms);
  auto ca = ca::testing::MakeCA("silent root");
  auto leaf = ca::testing::MakeLeaf(ca, {"silent.test"});
  ASSERT_TRUE(ca::AddCertificate(ca.pem));
  Worker w;
  auto [client, server] = TcpPair(w.ex(), w.ex());
  auto scfg = std::make_shared<lib::tls::Config>();
  scfg->certificates = {*UCertificate(*ca::X509KeyPair(leaf.pem, leaf.key_pem))};
  scfg->next_protos = {"h2"};
  auto srv = NewUServer(server, scfg);
  ASSERT_TRUE(srv);
  auto served = boost::asio::co_spawn(w.ex(), (*srv)->Handshake({}), boost::asio::use_future);

  auto cfg = std::make_shared<lib::tls::Config>();
  cfg->server_name = "silent.test";
  RealityConfig rc;
  rc.PublicKey[0] = 9;
  auto got = Await(w.ex(), GetRealityConn({}, client, HelloChromeAuto(), cfg, rc));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrRealityAuthenticationFailed())) << got.error().Message();
  ASSERT_TRUE(served.get());
  // The server reads the GET and then waits; the client side closes.
  auto drained = Await(w.ex(), common::net::testing::ReadAll(*srv), 30s);
  EXPECT_NE(drained.data.size(), 0u) << "the fallback request arrived";
  ca::ResetCertificate();
  detail::SetFallbackResponseTimeout(15s);
}

}  // namespace
}  // namespace tarvok::component::tls
