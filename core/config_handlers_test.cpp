/*
 * Exercises the engine's side of the control channel: the parameter decoders, the method table,
 * the closing of connections and the listener update. The configuration tests decode JSON text
 * into a patch, apply it, and then look at both the configuration struct and the process-wide
 * settings the patch reaches. Those settings, the global connection manager and State() outlive a
 * single test, so tests end by storing plain values again for whatever runs next in the same
 * process.
 */
#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "component/dialer/dialer.h"
#include "component/dialer/options.h"
#include "component/resolver/resolver.h"
#include "adapter/inbound/inbound.h"
#include "core/engine.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tarvok::core::detail {
namespace {

TEST(UpdateConfig, FieldTable) {
  config::Config cfg;
  // These three tun fields are absent from the patch below, so they show whether applying a
  // partial "tun" object keeps what it does not name.
  cfg.General.Tun.Device = "utun9";
  cfg.General.Tun.DNSHijack = {"any:53"};
  cfg.General.Tun.AutoRoute = true;
  auto p = DecodeUpdateParams(R"({
    "mixed-port": 7891, "allow-lan": true, "sniffing": true, "find-process-mode": "off",
    "tcp-concurrent": true, "interface-name": "eth7", "unified-delay": true, "mode": "Global",
    "log-level": "warning", "ipv6": false, "external-controller": "127.0.0.1:9090",
    "tun": {"stack": "system", "route-address": ["10.0.0.0/8"]}})");
  ASSERT_TRUE(p) << p.error().Message();
  // One call writes to two places, cfg and the process-wide settings, which is why many fields
  // below are checked twice.
  ApplyUpdate(cfg, *p);
  const config::General& g = cfg.General;
  EXPECT_EQ(g.MixedPort, 7891);
  EXPECT_TRUE(g.AllowLan);
  EXPECT_TRUE(g.Sniffing);
  EXPECT_EQ(g.FindProcessMode, config::FindProcessMode::kOff);
  // Compared as integers, so the check holds only while both sides give the mode the same number.
  EXPECT_EQ(static_cast<int>(tunnel::GetFindProcessMode()), static_cast<int>(config::FindProcessMode::kOff));
  EXPECT_TRUE(g.TCPConcurrent);
  EXPECT_TRUE(component::dialer::GetTcpConcurrent());
  EXPECT_EQ(g.Interface, "eth7");
  EXPECT_EQ(component::dialer::GlobalInterfaceName().Load(), "eth7");
  EXPECT_TRUE(g.UnifiedDelay);
  EXPECT_TRUE(adapter::UnifiedDelayEnabled());
  EXPECT_EQ(g.Mode, config::TunnelMode::kGlobal);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kGlobal);
  EXPECT_EQ(g.LogLevel, log::LogLevel::kWarning);
  EXPECT_EQ(log::Level(), log::LogLevel::kWarning);
  EXPECT_FALSE(g.IPv6);
  // The process-wide flag has the opposite sense: "ipv6": false has to arrive here as true.
  EXPECT_TRUE(component::resolver::DisableIPv6.Load());
  EXPECT_EQ(cfg.Controller.ExternalController, "127.0.0.1:9090");
  // tun: enable follows the patch (false when absent), the rest only when given.
  EXPECT_FALSE(g.Tun.Enable);
  EXPECT_EQ(g.Tun.Stack, constant::TUNStack::kTunSystem);
  EXPECT_EQ(g.Tun.Device, "utun9");
  EXPECT_EQ(g.Tun.DNSHijack, std::vector<std::string>{"any:53"});
  EXPECT_TRUE(g.Tun.AutoRoute);
  // An assertion rather than an expectation, because the next line indexes element 0.
  ASSERT_EQ(g.Tun.RouteAddress.size(), 1u);
  EXPECT_EQ(g.Tun.RouteAddress[0].String(), "10.0.0.0/8");

  // Absent fields leave everything as it is.
  auto none = DecodeUpdateParams("{}");
  ASSERT_TRUE(none);
  config::Config before = cfg;
  ApplyUpdate(cfg, *none);
  EXPECT_EQ(cfg.General.MixedPort, before.General.MixedPort);
  EXPECT_EQ(cfg.General.Tun.Stack, constant::TUNStack::kTunSystem);

  // Puts process-wide settings back by hand; cfg is local and needs no such care.
  log::SetLevel(log::LogLevel::kInfo);
  tunnel::SetMode(tunnel::TunnelMode::kRule);
  component::dialer::GlobalInterfaceName().Store("");
  component::dialer::SetTcpConcurrent(false);
  component::resolver::DisableIPv6.Store(false);
  adapter::SetUnifiedDelay(false);
}

TEST(UpdateConfig, RefusedRecordsChangeNothing) {
  // Each text breaks one rule: an unknown enumeration text, a value of the wrong JSON type, an
  // unparsable prefix, text that is not JSON, or a top value that is not an object.
  const char* bad[] = {
      R"({"mode": "sideways"})", R"({"log-level": "verbose"})",
      R"({"find-process-mode": "sometimes"})", R"({"tun": {"stack": "lwip"}})",
      R"({"allow-lan": "yes"})", R"({"mixed-port": "7890"})", R"({"tun": {"route-address": ["x"]}})",
      "not json", "[1]",
  };
  for (const char* text : bad) {
    auto p = DecodeUpdateParams(text);
    EXPECT_FALSE(p) << text;
    // EXPECT_FALSE does not stop the test, so error() is read only when there is an error.
    if (!p) {
      EXPECT_FALSE(p.error().Message().empty()) << text;
    }
  }
  // Ports outside 0-65535 are refused by name, not cut to 16 bits.
  for (const char* text : {R"({"mixed-port": 70000})", R"({"mixed-port": -5})",
                           R"({"mixed-port": 4294975186})", R"({"mixed-port": 65536})"}) {
    // Cutting to 16 bits would turn these into plausible ports: 70000 into 4464, -5 into 65531,
    // 65536 into 0, and 4294975186, which is 2^32 + 7890, into 7890.
    auto p = DecodeUpdateParams(text);
    ASSERT_FALSE(p) << text;
    EXPECT_TRUE(p.error().Message().starts_with("mixed-port: ")) << p.error().Message();
  }
  // The upper bound itself is accepted.
  EXPECT_TRUE(DecodeUpdateParams(R"({"mixed-port": 65535})"));
  auto mode = DecodeUpdateParams(R"({"mode": "sideways"})");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Message(), "invalid mode");
}

// Setup text is read more loosely than update text: what follows the first JSON value is ignored,
// and a key that is absent leaves the value the caller had set beforehand. Text that does not
// start with a JSON value still fails.
TEST(SetupParams, LenientFirstValue) {
  SetupParams p;
  p.TestURL = "http://default/";
  ASSERT_TRUE(DecodeSetupParams(R"({"selected-map": {"G": "a"}, "test-url": "http://x/"} trailing)", p));
  EXPECT_EQ(p.SelectedMap.at("G"), "a");
  EXPECT_EQ(p.TestURL, "http://x/");
  SetupParams q;
  q.TestURL = "http://default/";
  ASSERT_TRUE(DecodeSetupParams("{}", q));
  EXPECT_EQ(q.TestURL, "http://default/");
  EXPECT_FALSE(DecodeSetupParams("not json", q));
}

}  // namespace
}  // namespace tarvok::core::detail

#include "core/hub.h"
#include "core/methods.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "constant/metadata.h"

namespace tarvok::core::detail {
namespace {

namespace statistic = tunnel::statistic;

// A tracked connection without a socket. Close() records the call, leaves the global manager and
// only then reports the failure chosen at construction, so a failing tracker is still gone from
// the table.
class FakeTracker final : public statistic::Tracker {
 public:
  FakeTracker(std::string id, bool fails) : id_(std::move(id)), fails_(fails) {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  Status Close() override {
    closed = true;
    statistic::GlobalManager().Leave(*this);
    if (fails_) return Fail("close failed");
    return {};
  }
  std::string ID() const override { return id_; }
  std::shared_ptr<statistic::TrackerInfo> Info() const override {
    auto info = std::make_shared<statistic::TrackerInfo>();
    info->Metadata = std::make_shared<constant::Metadata>();
    return info;
  }
  std::string RemoteDestination() const override { return ""; }
  bool closed = false;

 private:
  std::string id_;
  bool fails_;
};

// A failing close neither stops the others nor reads as success.
TEST(CloseConnections, ClosesAllAndCountsFailures) {
  std::vector<std::shared_ptr<FakeTracker>> ts;
  for (int i = 0; i < 5; ++i) {
    // Trackers 1 and 3 of the five fail, which gives the count of 2 expected below; trackers 2 and
    // 4 show that the walk goes on after a failure.
    ts.push_back(std::make_shared<FakeTracker>("t" + std::to_string(i), i == 1 || i == 3));
    statistic::GlobalManager().Join(ts.back());
  }
  EXPECT_EQ(CloseAllConnections(), 2u);
  for (const auto& t : ts) EXPECT_TRUE(t->closed) << t->ID();
  EXPECT_EQ(statistic::GlobalManager().Count(), 0);
  // The failed trackers left the manager too, so a second call finds nothing to close and nothing
  // to count.
  EXPECT_EQ(CloseAllConnections(), 0u);
}

TEST(MethodTable, LockedMethods) {
  auto hub = NewHub();
  auto table = NewMethodTable(*hub);
  for (const char* name : {"initUlmora", "setupConfig", "updateConfig", "startListener", "stopListener",
                           "shutdown", "getProxies", "getConnections", "closeConnection",
                           "closeConnections", "resetConnectionsMethod", "getExternalProviders",
                           "getExternalProvider"}) {
    ASSERT_TRUE(table->Has(name)) << name;
    EXPECT_TRUE(table->Find(name)->locked) << name;
  }
  for (const char* name : {"getIsInit", "getConfig", "validateConfig", "forceGc", "getTraffic",
                           "getTotalTraffic", "resetTraffic", "updateGeoData", "getMemory",
                           "deleteFile", "changeProxy", "asyncTestDelay"}) {
    ASSERT_TRUE(table->Has(name)) << name;
    // False does not mean that a method never takes the control lock: the changeProxy handler
    // acquires it itself.
    EXPECT_FALSE(table->Find(name)->locked) << name;
  }
}

// The LAN allow and deny lists are in force before any named inbound opens.
TEST(UpdateListeners, LanListsBeforeInbounds) {
  std::vector<std::string> steps;
  // The trace holds a reference to the local steps, so it has to be removed before this test
  // returns.
  SetListenerTrace([&steps](std::string_view s) { steps.emplace_back(s); });
  auto cfg = std::make_shared<config::Config>();
  cfg->General.LanDisAllowedIPs = {lib::netip::MustParsePrefix("10.0.0.0/8")};
  {
    // The block releases mu before UpdateListeners runs; std::mutex is not recursive, so this
    // thread must not still hold it if the callee locks it.
    std::lock_guard lock(State().mu);
    State().current = cfg;
  }
  // UpdateListeners acts only while the listeners count as started, so the flag is raised just for
  // this call.
  State().listeners_started = true;
  UpdateListeners();
  State().listeners_started = false;
  SetListenerTrace(nullptr);
  EXPECT_EQ(steps, (std::vector<std::string>{"lan and bind settings", "named inbounds", "fixed listeners"}));
  // The one prefix set in cfg has reached the inbound side's process-wide list, which the next
  // line empties again.
  EXPECT_EQ(adapter::inbound::DisAllowedIPs().size(), 1u);
  adapter::inbound::SetDisAllowedIPs({});
  std::lock_guard lock(State().mu);
  State().current = nullptr;
}

}  // namespace
}  // namespace tarvok::core::detail
