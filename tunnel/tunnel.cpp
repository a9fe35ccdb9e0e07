/*
 * Holds the process-wide state of the tunnel: status, modes, routing tables, process finder and
 * timing. Readers load the current table set and keep it alive through a shared pointer, while
 * writers publish a new set under a mutex and never alter one in place. The simple switches are
 * atomics, and the finder and timing are copied out under their own locks. TunnelImpl adds no
 * state; it presents these functions and the connection handlers through the two Tunnel
 * interfaces.
 */
#include "tunnel/tunnel.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/atomic/typed.h"
#include "component/resolver/resolver.h"
#include "tunnel/internal.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace tarvok::tunnel {

namespace provider = constant::provider;

namespace {

// Starts suspended, so connections are refused until OnInnerLoading or OnRunning is called.
std::atomic<int32_t> g_status{static_cast<int32_t>(TunnelStatus::kSuspend)};
std::atomic<int32_t> g_mode{static_cast<int32_t>(TunnelMode::kRule)};
std::atomic<int32_t> g_find_process_mode{static_cast<int32_t>(FindProcessMode::kStrict)};

// The tables, one immutable set swapped as a whole. Writers serialise on
// g_table_mu so that an update of one part keeps the others of the newest
// set; readers never take it.
std::mutex g_table_mu;
// Starts with an empty set and is only ever given a fresh one, so readers can dereference the
// result without a null check.
common::atomic::TypedValue<std::shared_ptr<const Tables>> g_tables{
    std::make_shared<const Tables>()};
// Kept beside the tables so that the test made for each connection need not load them. It is
// written under g_table_mu, and SetSniffing can turn it off while the sniffer itself stays
// enabled.
std::atomic<bool> g_sniffing{false};

std::mutex g_finder_mu;
ProcessFinder g_finder;

std::mutex g_timing_mu;
detail::Timing g_timing;

class TunnelImpl final : public constant::Tunnel, public provider::Tunnel {
 public:
  boost::asio::awaitable<void> HandleTCPConn(std::shared_ptr<common::net::Conn> conn,
                                             std::shared_ptr<constant::Metadata> m) override {
    // The tunnel:: prefix picks the free function; without it the method would call itself.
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
  // Searches the configured proxies only, not those of the providers, and gives null for an
  // unknown name.
  std::shared_ptr<constant::Proxy> FindProxy(std::string_view name) const override {
    auto tables = CurrentTables();
    auto it = tables->proxies.find(name);
    return it == tables->proxies.end() ? nullptr : it->second;
  }
  // Matches name anywhere in a chain, so naming a group also closes connections that went through
  // one of its members. Close takes the tracker out of the manager, so Range has to tolerate
  // removal during its walk.
  void CloseConnectionsThrough(std::string_view name) override {
    statistic::GlobalManager().Range([name](const std::shared_ptr<statistic::Tracker>& t) {
      const auto names = t->Chains().Names();
      if (std::find(names.begin(), names.end(), name) != names.end()) (void)t->Close();
      return true;
    });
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
  // Reached only by a value outside the enum, which a cast from an integer can produce.
  return "Unknown";
}

// Ignores case, so "Global" selects kGlobal. It compares against String, which keeps parsing and
// printing in step, and leaves m untouched on failure.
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

// Relaxed order is enough, since no other data is published through the mode.
void SetMode(TunnelMode m) { g_mode.store(static_cast<int32_t>(m), std::memory_order_relaxed); }
TunnelMode Mode() { return static_cast<TunnelMode>(g_mode.load(std::memory_order_relaxed)); }
void SetFindProcessMode(FindProcessMode m) { g_find_process_mode.store(static_cast<int32_t>(m)); }
FindProcessMode GetFindProcessMode() {
  return static_cast<FindProcessMode>(g_find_process_mode.load());
}

// Replaces every part at once. The set is built before the lock is taken, which keeps the locked
// section short.
void UpdateTables(Tables tables) {
  auto next = std::make_shared<const Tables>(std::move(tables));
  std::lock_guard lock(g_table_mu);
  // Has to read next before it is moved from below. It also overrides an earlier SetSniffing.
  g_sniffing.store(next->sniffer && next->sniffer->Enable());
  g_tables.Store(std::move(next));
}

// Hold on to the returned pointer for a whole decision; separate calls may return different sets.
std::shared_ptr<const Tables> CurrentTables() { return g_tables.Load(); }

namespace {

// Copies the current set, lets edit change its part, publishes the copy.
template <typename Edit>
void EditTables(Edit edit) {
  // edit runs with this mutex held, so it must not call another updater: the mutex is not
  // recursive and would deadlock.
  std::lock_guard lock(g_table_mu);
  Tables next = *g_tables.Load();
  edit(next);
  g_tables.Store(std::make_shared<const Tables>(std::move(next)));
}

}  // namespace

void UpdateProxiesForTest(ProxyTable proxies, provider::ProxyProviderMap providers) {
  EditTables([&](Tables& t) {
    t.proxies = std::move(proxies);
    t.providers = std::move(providers);
  });
}

void UpdateRulesForTest(RuleList rules, SubRuleTable sub_rules, provider::RuleProviderMap rule_providers,
                        std::shared_ptr<const void> owner) {
  EditTables([&](Tables& t) {
    t.rules = std::move(rules);
    t.sub_rules = std::move(sub_rules);
    t.rule_providers = std::move(rule_providers);
    // Stored in the set, so whatever owner keeps alive lasts as long as a reader holds these
    // rules.
    t.owner = std::move(owner);
  });
}

void UpdateSniffer(std::shared_ptr<SnifferDispatcher> dispatcher) {
  EditTables([&](Tables& t) {
    // Read before dispatcher is moved from on the next line.
    g_sniffing.store(dispatcher && dispatcher->Enable());
    t.sniffer = std::move(dispatcher);
  });
}

// Has no effect unless an enabled sniffer is installed, and lasts until the next UpdateTables or
// UpdateSniffer.
void SetSniffing(bool enabled) {
  std::lock_guard lock(g_table_mu);
  // A reference into the published set; it stays valid because the lock keeps writers from
  // replacing that set.
  const auto& d = g_tables.Load()->sniffer;
  if (d && d->Enable()) g_sniffing.store(enabled);
}

bool IsSniffing() { return g_sniffing.load(std::memory_order_relaxed); }

// The result points at one member but owns the whole set, so a caller may go on reading it after
// an update. The three accessors below work the same way.
std::shared_ptr<const ProxyTable> Proxies() {
  auto t = CurrentTables();
  return {t, &t->proxies};
}
std::shared_ptr<const RuleList> Rules() {
  auto t = CurrentTables();
  return {t, &t->rules};
}
std::shared_ptr<const provider::ProxyProviderMap> Providers() {
  auto t = CurrentTables();
  return {t, &t->providers};
}
std::shared_ptr<const provider::RuleProviderMap> RuleProviders() {
  auto t = CurrentTables();
  return {t, &t->rule_providers};
}

// Builds a merged copy. A provider's proxy replaces a configured one of the same name, and a later
// provider replaces an earlier one.
ProxyTable ProxiesWithProviders() {
  auto tables = CurrentTables();
  ProxyTable all = tables->proxies;
  for (const auto& [name, p] : tables->providers) {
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

// An empty finder brings back the default look-up.
void SetProcessFinder(ProcessFinder finder) {
  std::lock_guard lock(g_finder_mu);
  g_finder = std::move(finder);
}

namespace detail {

Timing GetTiming() {
  std::lock_guard lock(g_timing_mu);
  return g_timing;
}
void SetTimingForTest(Timing t) {
  std::lock_guard lock(g_timing_mu);
  g_timing = t;
}

std::shared_ptr<SnifferDispatcher> Sniffer() { return CurrentTables()->sniffer; }
std::shared_ptr<const Hosts> CurrentHosts() { return component::resolver::DefaultHostsTable(); }
std::shared_ptr<const Enhancer> CurrentEnhancer() {
  return component::resolver::DefaultEnhancer.Load();
}
// Returns a copy, so the look-up itself, which may be slow, runs without the lock.
ProcessFinder CurrentProcessFinder() {
  std::lock_guard lock(g_finder_mu);
  if (g_finder) return g_finder;
  return &component::process::FindProcessName;
}

}  // namespace detail

}  // namespace tarvok::tunnel
