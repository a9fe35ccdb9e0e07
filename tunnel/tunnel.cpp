#include "tunnel/tunnel.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/atomic/typed.h"
#include "component/resolver/resolver.h"
#include "tunnel/internal.h"

namespace tarvok::tunnel {

namespace provider = constant::provider;

namespace {

std::atomic<int32_t> g_status{static_cast<int32_t>(TunnelStatus::kSuspend)};
std::atomic<int32_t> g_mode{static_cast<int32_t>(TunnelMode::kRule)};
std::atomic<int32_t> g_find_process_mode{static_cast<int32_t>(FindProcessMode::kStrict)};

// The tables, each one snapshot published as a whole. Writers serialise on
// g_table_mu so that the tables of one update appear together as far as
// writers are concerned; readers never take it.
std::mutex g_table_mu;
common::atomic::TypedValue<std::shared_ptr<const ProxyTable>> g_proxies{
    std::make_shared<const ProxyTable>()};
common::atomic::TypedValue<std::shared_ptr<const provider::ProxyProviderMap>> g_providers{
    std::make_shared<const provider::ProxyProviderMap>()};
common::atomic::TypedValue<std::shared_ptr<const RuleList>> g_rules{
    std::make_shared<const RuleList>()};
common::atomic::TypedValue<std::shared_ptr<const SubRuleTable>> g_sub_rules{
    std::make_shared<const SubRuleTable>()};
common::atomic::TypedValue<std::shared_ptr<const provider::RuleProviderMap>> g_rule_providers{
    std::make_shared<const provider::RuleProviderMap>()};
common::atomic::TypedValue<std::shared_ptr<SnifferDispatcher>> g_sniffer;
std::atomic<bool> g_sniffing{false};

std::mutex g_finder_mu;
ProcessFinder g_finder;

std::mutex g_timing_mu;
detail::Timing g_timing;

class TunnelImpl final : public constant::Tunnel, public provider::Tunnel {
 public:
  boost::asio::awaitable<void> HandleTCPConn(std::shared_ptr<common::net::Conn> conn,
                                             std::shared_ptr<constant::Metadata> m) override {
    return tunnel::HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(std::shared_ptr<constant::UDPPacket> packet,
                       std::shared_ptr<constant::Metadata> m) override {
    tunnel::HandleUDPPacket(std::move(packet), std::move(m));
  }
  std::shared_ptr<constant::NatTable> NatTable() override { return detail::NatTable(); }

  std::shared_ptr<const provider::ProxyProviderMap> Providers() const override {
    return tunnel::Providers();
  }
  std::shared_ptr<const provider::RuleProviderMap> RuleProviders() const override {
    return tunnel::RuleProviders();
  }
  provider::RuleUpdateCallbacks& RuleUpdateCallback() override {
    return tunnel::RuleUpdateCallback();
  }
};

std::shared_ptr<TunnelImpl> Impl() {
  static auto t = std::make_shared<TunnelImpl>();
  return t;
}

}  // namespace

std::string_view String(TunnelMode m) {
  switch (m) {
    case TunnelMode::kGlobal: return "global";
    case TunnelMode::kRule: return "rule";
    case TunnelMode::kDirect: return "direct";
  }
  return "Unknown";
}

Status UnmarshalText(TunnelMode& m, std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  for (auto v : {TunnelMode::kGlobal, TunnelMode::kRule, TunnelMode::kDirect}) {
    if (lower == String(v)) {
      m = v;
      return {};
    }
  }
  return lib::runtime::Fail("invalid mode");
}

std::string_view String(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::kSuspend: return "suspend";
    case TunnelStatus::kInner: return "inner";
    case TunnelStatus::kRunning: return "running";
  }
  return "Unknown";
}

void OnSuspend() { g_status.store(static_cast<int32_t>(TunnelStatus::kSuspend)); }
void OnInnerLoading() { g_status.store(static_cast<int32_t>(TunnelStatus::kInner)); }
void OnRunning() { g_status.store(static_cast<int32_t>(TunnelStatus::kRunning)); }
TunnelStatus EngineStatus() { return static_cast<TunnelStatus>(g_status.load()); }

void SetMode(TunnelMode m) { g_mode.store(static_cast<int32_t>(m), std::memory_order_relaxed); }
TunnelMode Mode() { return static_cast<TunnelMode>(g_mode.load(std::memory_order_relaxed)); }
void SetFindProcessMode(FindProcessMode m) { g_find_process_mode.store(static_cast<int32_t>(m)); }
FindProcessMode GetFindProcessMode() {
  return static_cast<FindProcessMode>(g_find_process_mode.load());
}

void UpdateProxies(ProxyTable proxies, provider::ProxyProviderMap providers) {
  std::lock_guard lock(g_table_mu);
  g_proxies.Store(std::make_shared<const ProxyTable>(std::move(proxies)));
  g_providers.Store(std::make_shared<const provider::ProxyProviderMap>(std::move(providers)));
}

void UpdateRules(RuleList rules, SubRuleTable sub_rules, provider::RuleProviderMap rule_providers,
                 std::shared_ptr<const void> owner) {
  struct Held {
    RuleList rules;
    std::shared_ptr<const void> owner;
  };
  auto held = std::make_shared<const Held>(Held{std::move(rules), std::move(owner)});
  std::lock_guard lock(g_table_mu);
  g_rules.Store(std::shared_ptr<const RuleList>(held, &held->rules));
  g_sub_rules.Store(std::make_shared<const SubRuleTable>(std::move(sub_rules)));
  g_rule_providers.Store(
      std::make_shared<const provider::RuleProviderMap>(std::move(rule_providers)));
}

void UpdateSniffer(std::shared_ptr<SnifferDispatcher> dispatcher) {
  std::lock_guard lock(g_table_mu);
  g_sniffing.store(dispatcher && dispatcher->Enable());
  g_sniffer.Store(std::move(dispatcher));
}

void SetSniffing(bool enabled) {
  std::lock_guard lock(g_table_mu);
  auto d = g_sniffer.Load();
  if (d && d->Enable()) g_sniffing.store(enabled);
}

bool IsSniffing() { return g_sniffing.load(std::memory_order_relaxed); }

std::shared_ptr<const ProxyTable> Proxies() { return g_proxies.Load(); }
std::shared_ptr<const RuleList> Rules() { return g_rules.Load(); }
std::shared_ptr<const provider::ProxyProviderMap> Providers() { return g_providers.Load(); }
std::shared_ptr<const provider::RuleProviderMap> RuleProviders() {
  return g_rule_providers.Load();
}

ProxyTable ProxiesWithProviders() {
  ProxyTable all = *Proxies();
  for (const auto& [name, p] : *Providers()) {
    for (auto& proxy : p->Proxies()) all[proxy->Name()] = proxy;
  }
  return all;
}

provider::RuleUpdateCallbacks& RuleUpdateCallback() {
  static provider::RuleUpdateCallbacks callbacks;
  return callbacks;
}

std::shared_ptr<constant::Tunnel> DefaultTunnel() { return Impl(); }
std::shared_ptr<provider::Tunnel> DefaultProviderTunnel() { return Impl(); }

void SetProcessFinder(ProcessFinder finder) {
  std::lock_guard lock(g_finder_mu);
  g_finder = std::move(finder);
}

namespace detail {

Timing GetTiming() {
  std::lock_guard lock(g_timing_mu);
  return g_timing;
}
void SetTiming(Timing t) {
  std::lock_guard lock(g_timing_mu);
  g_timing = t;
}

std::shared_ptr<const SubRuleTable> SubRules() { return g_sub_rules.Load(); }
std::shared_ptr<SnifferDispatcher> Sniffer() { return g_sniffer.Load(); }
std::shared_ptr<const Hosts> CurrentHosts() { return component::resolver::DefaultHostsTable(); }
std::shared_ptr<const Enhancer> CurrentEnhancer() {
  return component::resolver::DefaultEnhancer.Load();
}
ProcessFinder CurrentProcessFinder() {
  std::lock_guard lock(g_finder_mu);
  if (g_finder) return g_finder;
  return &component::process::FindProcessName;
}

}  // namespace detail

}  // namespace tarvok::tunnel
