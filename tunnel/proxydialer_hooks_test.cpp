#include "tunnel/proxydialer_hooks.h"

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "common/net/testing.h"
#include "component/proxydialer/proxydialer.h"
#include "component/proxydialer/testing.h"
#include "component/proxydialer/tunnel.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace tarvok::tunnel {
namespace {

namespace proxydialer = component::proxydialer;

// Proxy dialers find a proxy by name in the table the dispatcher holds at the
// moment of the dial, and their statistics trackers join the dispatcher's
// connection list without adding to its totals.
TEST(ProxyDialerHooks, ProxiesByNameAndTrackedConnections) {
  InstallProxyDialerHooks();
  auto missing = proxydialer::NewByName("hop", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "proxyName[hop] not found");

  ProxyTable table;
  table["hop"] = std::make_shared<proxydialer::testing::TestProxy>("hop");
  UpdateProxiesForTest(table, {});
  EXPECT_TRUE(proxydialer::NewByName("hop", nullptr)) << "the table of the moment is used";
  UpdateProxiesForTest({}, {});
  EXPECT_FALSE(proxydialer::NewByName("hop", nullptr));

  common::net::testing::Worker w;
  auto [a, b] = common::net::deadline::Pipe(w.ex());
  auto conn = std::make_shared<proxydialer::testing::EngineConn>(a, "hop");
  auto& manager = statistic::GlobalManager();
  const int64_t before = manager.Count();
  const auto totals = manager.Snapshot();
  auto tracker = proxydialer::GlobalStatisticTracker().Load();
  ASSERT_TRUE(tracker);
  auto tracked = tracker->NewTCPTracker(conn, std::make_shared<constant::Metadata>(), nullptr, 0, 0, false);
  EXPECT_EQ(manager.Count(), before + 1);
  EXPECT_EQ(tracked->Chains(), conn->Chains());
  (void)tracked->Close();
  EXPECT_EQ(manager.Count(), before);
  EXPECT_EQ(manager.Snapshot().UploadTotal, totals.UploadTotal);
  (void)b->Close();
}

}  // namespace
}  // namespace tarvok::tunnel
