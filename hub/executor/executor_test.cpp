/*
 * Checks how a configuration is applied, from the order of the steps to the state the process is
 * left in. A recording engine put in through SetEngine catches the sequence without driving the
 * real components; the later apply tests run the default engine and read the outcome back through
 * the tunnel, the general settings and the TLS fingerprint. Those tests share process-wide state
 * such as the dispatcher's tables, the log level and the selection source, so they undo much of
 * what they set. The last test only reads files and applies nothing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "component/tls/fingerprint.h"
#include "hub/executor/executor.h"
#include "log/log.h"

namespace tarvok::hub::executor {
namespace {

// Notes every step, and what the dispatcher would see at that moment.
class ProbeEngine final : public Engine {
 public:
  std::vector<std::string> steps;
  tunnel::TunnelStatus status = tunnel::TunnelStatus::kRunning;
  bool certificates_reset = false;
  bool tables_after_reset = false;
  // Both copies start as running, so a kSuspend found in them after an apply can only have been
  // taken from status inside the step itself.
  tunnel::TunnelStatus status_at_tables = tunnel::TunnelStatus::kRunning;
  tunnel::TunnelStatus status_at_dns = tunnel::TunnelStatus::kRunning;
  std::vector<std::string> certificates;

  void SetLogLevel(log::LogLevel) override { steps.push_back("log-level"); }
  void SetStatus(tunnel::TunnelStatus s) override {
    status = s;
    steps.push_back(std::string("status ") + std::string(tunnel::String(s)));
  }
  void ResetCertificates() override {
    certificates_reset = true;
    steps.push_back("reset-certificates");
  }
  // The text "bad" is recorded before the failure is returned, so a test can see both that it was
  // offered and whether another certificate followed it.
  Status AddCertificate(const std::string& c) override {
    certificates.push_back(c);
    steps.push_back("add-certificate");
    if (c == "bad") return Fail("add certificate failed");
    return {};
  }
  void UpdateExperimental(const config::Experimental&) override { steps.push_back("experimental"); }
  void UpdateUsers(const std::vector<component::auth::AuthUser>&) override { steps.push_back("users"); }
  void UpdateTables(const config::Config&) override {
    // Becomes true only if ResetCertificates ran earlier on this same probe.
    tables_after_reset = certificates_reset;
    status_at_tables = status;
    steps.push_back("tables");
  }
  void UpdateHosts(std::shared_ptr<const component::resolver::Hosts>) override { steps.push_back("hosts"); }
  void UpdateGeneral(const config::General&, bool log_lines) override {
    // A false log_lines is noted under another name, so an apply that passed false would fail the
    // comparison of the step list.
    steps.push_back(log_lines ? "general" : "general quiet");
  }
  void UpdateNTP(const config::NTP&) override { steps.push_back("ntp"); }
  void UpdateDNS(const config::DNS&, bool) override {
    status_at_dns = status;
    steps.push_back("dns");
  }
  void UpdateTunnels(const std::vector<listener::config::Tunnel>&) override { steps.push_back("tunnels"); }
  void InitInnerTcp() override { steps.push_back("inner"); }
  void LoadProxyProviders(const config::ProxyProviderTable&) override { steps.push_back("load proxy providers"); }
  void UpdateProfile(const config::Config&) override { steps.push_back("profile"); }
  void LoadRuleProviders(const config::RuleProviderTable&) override { steps.push_back("load rule providers"); }
  void ForceGC() override { steps.push_back("gc"); }
  void UpdateUpdater(const config::Config&) override { steps.push_back("updater"); }
  void ResetConnection() override { steps.push_back("reset-connection"); }
  void Shutdown() override { steps.push_back("shutdown"); }
};

TEST(ApplyConfig, StepsInTheFixedOrder) {
  auto probe = std::make_shared<ProbeEngine>();
  SetEngine(probe);
  auto cfg = std::make_shared<config::Config>();
  // The failing certificate comes first, so an apply that stopped at the error would lose "good".
  cfg->TLS.CustomTrustCert = {"bad", "good"};
  ApplyConfig(cfg);
  // Null brings the default engine back for the tests below, while the local pointer keeps the
  // probe readable.
  SetEngine(nullptr);

  // The status passes through suspend, then inner ahead of the provider loads, then running after
  // the gc step. Moving a status step changes which of the others run while traffic is held back.
  const std::vector<std::string> want = {
      "log-level", "status suspend", "reset-certificates", "add-certificate", "add-certificate",
      "experimental", "users", "tables", "hosts", "general", "ntp", "dns",
      "tunnels", "status inner", "inner", "load proxy providers", "profile",
      "load rule providers", "gc", "status running", "updater", "reset-connection"};
  EXPECT_EQ(probe->steps, want);
  // A failing certificate does not stop the next one.
  EXPECT_EQ(probe->certificates, (std::vector<std::string>{"bad", "good"}));
  EXPECT_TRUE(probe->tables_after_reset);
  // The tables are swapped while the dispatcher refuses outside traffic.
  EXPECT_EQ(probe->status_at_tables, tunnel::TunnelStatus::kSuspend);
  EXPECT_EQ(probe->status_at_dns, tunnel::TunnelStatus::kSuspend);
  EXPECT_EQ(probe->status, tunnel::TunnelStatus::kRunning);
}

TEST(ApplyConfig, RealEngineInstallsTablesAndEndsRunning) {
  auto cfg = std::make_shared<config::Config>();
  cfg->General.Mode = config::TunnelMode::kDirect;
  cfg->General.LogLevel = log::LogLevel::kWarning;
  cfg->General.IPv6 = true;
  cfg->General.GlobalClientFingerprint = "chrome";
  // This configuration is built by hand rather than parsed, so the test itself adds the proxy it
  // looks up below.
  cfg->Proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  ApplyConfig(cfg);
  EXPECT_EQ(tunnel::EngineStatus(), tunnel::TunnelStatus::kRunning);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kDirect);
  auto proxies = tunnel::Proxies();
  ASSERT_TRUE(proxies);
  EXPECT_TRUE(proxies->contains("DIRECT"));
  auto g = GetGeneral();
  EXPECT_EQ(g.Mode, config::TunnelMode::kDirect);
  EXPECT_EQ(g.LogLevel, log::LogLevel::kWarning);
  EXPECT_TRUE(g.IPv6);
  // The default fingerprint reaches the dialers and reads back whole.
  EXPECT_EQ(g.GlobalClientFingerprint, "chrome");
  EXPECT_EQ(component::tls::GlobalFingerprint(), "chrome");
  // Asked with an empty name, the lookup falls back to the global value: "chrome" in the settings,
  // "Chrome" as the client's own name.
  EXPECT_EQ(component::tls::GetFingerprint("").first.client, "Chrome");
  // Fingerprint and log level belong to the whole process and would otherwise carry over into the
  // tests that follow.
  component::tls::SetGlobalFingerprint("");
  log::SetLevel(log::LogLevel::kInfo);
}

// The configuration object goes away after the apply; SUB-RULE rules must
// still reach their sub-rules.
TEST(ApplyConfig, SubRulesOutliveTheConfiguration) {
  auto cfg = config::Parse(
      "sub-rules:\n"
      "  inner: [\"DOMAIN,a.example,REJECT\"]\n"
      "rules:\n"
      "  - SUB-RULE,(DOMAIN-SUFFIX,example),inner\n"
      "  - MATCH,DIRECT\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ApplyConfig(*cfg);
  // ApplyConfig was given a copy of the shared pointer, so this drops the test's own share and the
  // rules must live on what the tunnel keeps.
  cfg->reset();
  auto rules = tunnel::Rules();
  ASSERT_TRUE(rules);
  ASSERT_FALSE(rules->empty());
  constant::Metadata m;
  m.Host = "a.example";
  // Only the first rule is asked, so MATCH,DIRECT cannot supply the result: a.example lies under
  // example, which satisfies the SUB-RULE condition, and the REJECT has to come from the DOMAIN
  // rule inside inner.
  auto got = (*rules)[0]->Match(m, {});
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.adapter, "REJECT");
  tunnel::UpdateRulesForTest({}, {}, {});
}

// Reads a group's current member from the "now" key of its JSON form. The bracketed texts make a
// missing group or a missing key show up as a readable mismatch.
std::string Now(const std::string& group) {
  auto proxies = tunnel::Proxies();
  auto it = proxies->find(group);
  if (it == proxies->end()) return "<missing>";
  auto j = it->second->ToJSON();
  if (!j || !j->contains("now")) return "<no now>";
  return std::string(j->at("now").as_string());
}

// The cache file's selections are restored during the apply; the user
// interface's selected-map comes after them and wins.
TEST(ApplyConfig, StoredSelectionsThenTheSelectedMap) {
  auto cfg = config::Parse(
      "profile: {store-selected: true}\n"
      "proxy-groups: [{name: G, type: select, proxies: [DIRECT, REJECT]},"
      " {name: H, type: select, proxies: [DIRECT, REJECT]}]\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Both groups list DIRECT first, so a REJECT read back below can only come from this source.
  SetSelectedMapSource([] {
    std::map<std::string, std::string> m{{"G", "REJECT"}, {"H", "REJECT"}};
    return std::optional<std::map<std::string, std::string>>(m);
  });
  ApplyConfig(*cfg);
  SetSelectedMapSource(nullptr);
  EXPECT_EQ(Now("G"), "REJECT");
  EXPECT_EQ(Now("H"), "REJECT");
  // G goes from REJECT to DIRECT, H has no key and keeps its stored REJECT, and "nope", which no
  // group bears, is passed over.
  PatchSelectGroup(*tunnel::Proxies(), std::map<std::string, std::string>{{"G", "DIRECT"}, {"nope", "DIRECT"}});
  EXPECT_EQ(Now("G"), "DIRECT");
  EXPECT_EQ(Now("H"), "REJECT");

  // With store-selected off nothing stored is asked for.
  auto off = config::Parse(
      "profile: {store-selected: false}\n"
      "proxy-groups: [{name: G, type: select, proxies: [DIRECT, REJECT]}]\n");
  ASSERT_TRUE(off);
  // The source below would answer REJECT for G, so the flag and G's DIRECT both show that it was
  // left alone.
  bool asked = false;
  SetSelectedMapSource([&asked] {
    asked = true;
    std::map<std::string, std::string> m{{"G", "REJECT"}};
    return std::optional<std::map<std::string, std::string>>(m);
  });
  ApplyConfig(*off);
  // The source refers to a local flag, so it has to be removed before the test returns.
  SetSelectedMapSource(nullptr);
  EXPECT_FALSE(asked);
  EXPECT_EQ(Now("G"), "DIRECT");
  // Groups left in the process-wide tables would be destroyed after the
  // error sentinels their close uses, at the test binary's exit.
  tunnel::UpdateProxiesForTest({}, {});
}

TEST(ParseWithPath, MissingAndEmptyFiles) {
  auto missing = ParseWithPath("/nonexistent/config.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/config.yaml: no such file or directory");
  // Opening an output stream truncates, so the file has zero bytes even if an earlier run left one
  // under this name.
  std::string path = ::testing::TempDir() + "/empty-config.yaml";
  { std::ofstream(path).flush(); }
  auto empty = ParseWithPath(path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "configuration file " + path + " is empty");
}

}  // namespace
}  // namespace tarvok::hub::executor
