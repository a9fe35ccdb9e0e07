/*
 * Turns a parsed configuration into the state of the running engine, and reads that state back.
 * ParseWithPath yields a Config, and ApplyConfig walks an Engine through a fixed order of steps
 * under one lock. RealEngine carries these out on process-wide components, which GetGeneral later
 * queries for the settings in force. Providers load in spawned tasks, so they may still be loading
 * when ApplyConfig returns. The engine, the loaded hook and the source of stored selections can be
 * replaced through setters that share one mutex.
 */
#include "hub/executor/executor.h"
#include "hub/executor/sniffer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "adapter/adapter.h"
#include "adapter/inbound/listen.h"
#include "adapter/inbound/inbound.h"
#include "adapter/outboundgroup/option.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/geodata/geodata.h"
#include "component/updater/ui.h"
#include "component/dialer/options.h"
#include "component/iface/iface.h"
#include "component/http/http.h"
#include "component/keepalive/keepalive.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/profile/profile.h"
#include "component/resource/vehicle.h"
#include "component/resolver/resolver.h"
#include "component/tls/fingerprint.h"
#include "component/updater/geo.h"
#include "config/lists.h"
#include "dns/enhancer.h"
#include "dns/middleware.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "listener/auth/auth.h"
#include "listener/inner/inner.h"
#include "listener/listener.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "ntp/ntp/service.h"
#include "rules/common/geo.h"

namespace tarvok::hub::executor {

namespace resolver = component::resolver;
using config::Config;
using config::General;

namespace {

// UpdateProfile takes the Hooks mutex while this one is held, so code that holds the Hooks mutex
// must not wait for this one.
std::mutex g_apply_mu;  // the executor lock: one whole apply at a time

// What callers can replace from outside. mu guards the three fields; users copy a field out under
// it and work with the copy after unlocking.
struct Hooks {
  std::mutex mu;
  // Empty until CurrentEngine first needs it, and then filled with the default engine.
  std::shared_ptr<Engine> engine;
  // May be empty, in which case a loaded provider is reported to nobody.
  ProviderLoadedHookFn loaded;
  // May be empty, in which case UpdateProfile reads the cache file.
  SelectedMapSource selected;
};

// Allocated once and not destroyed, so a provider task still running while the process exits can
// lock the mutex.
Hooks& H() {
  static auto* h = new Hooks();
  return *h;
}

// The settings that have no owner of their own yet in this build (the
// geodata settings and addresses, the user agent, the ETag switch, the
// updater settings), as last applied.
struct Unowned {
  // UpdateGeneral writes ua and etag under this lock and GetGeneral reads them under it, so a
  // reader gets both from the same apply.
  std::mutex mu;
  std::string ua;
  bool etag = true;
};

Unowned& U() {
  static auto* u = new Unowned();
  return *u;
}

// The configuration's "geoip:" and "geosite:" items and its DNS fallback
// filter are built as geo rules; installed once, before any configuration
// is parsed.
const bool kGeoBuildersInstalled = [] {
  // Runs during static initialization, as the initializer of the constant; the returned true
  // merely gives it a value. Errors from the rule constructors are passed on, so a bad code
  // surfaces as a failed Result to whoever asked for the matcher.
  config::SetGeoBuilders(
      [](const std::string& code, const std::string& label, bool src,
         bool no_resolve) -> Result<config::IpMatcherPtr> {
        auto r = rules::common::NewGEOIP(code, label, src, no_resolve);
        if (!r) return Fail(r.error());
        return config::IpMatcherPtr(*r);
      },
      [](const std::string& code, const std::string& label) -> Result<config::DomainMatcherPtr> {
        auto r = rules::common::NewGEOSITE(code, label);
        if (!r) return Fail(r.error());
        return config::DomainMatcherPtr(*r);
      },
      [](const std::string& code) -> Result<config::IpMatcherPtr> {
        // The last two arguments are src = false and no_resolve = true. The resulting rule is
        // wrapped by NewDnsFallbackFilter instead of being returned as the matcher itself.
        auto r = rules::common::NewGEOIP(code, "dns.fallback-filter.geoip", false, true);
        if (!r) return Fail(r.error());
        return rules::common::NewDnsFallbackFilter(*r);
      });
  return true;
}();

// Any value other than global or direct becomes rule mode.
tunnel::TunnelMode ToTunnel(config::TunnelMode m) {
  switch (m) {
    case config::TunnelMode::kGlobal: return tunnel::TunnelMode::kGlobal;
    case config::TunnelMode::kDirect: return tunnel::TunnelMode::kDirect;
    default: return tunnel::TunnelMode::kRule;
  }
}

// The way back, used by GetGeneral, with the same fallback to rule mode.
config::TunnelMode FromTunnel(tunnel::TunnelMode m) {
  switch (m) {
    case tunnel::TunnelMode::kGlobal: return config::TunnelMode::kGlobal;
    case tunnel::TunnelMode::kDirect: return config::TunnelMode::kDirect;
    default: return config::TunnelMode::kRule;
  }
}

// Converts by number, and GetGeneral casts back the same way. The two enums must therefore keep
// equal values for equal meanings; a value inserted in one alone would change the mode without a
// compile error.
tunnel::FindProcessMode ToTunnel(config::FindProcessMode m) {
  return static_cast<tunnel::FindProcessMode>(static_cast<int32_t>(m));
}

// Takes the shared pointer by value, so the coroutine frame keeps the provider alive even if a
// newer configuration drops it during the load. The proxy flag just chooses the wording of the
// warning.
boost::asio::awaitable<void> LoadOne(std::shared_ptr<constant::provider::Provider> p, bool proxy) {
  const std::string name = p->Name();
  if (p->VehicleType() == constant::provider::VehicleType::kCompatible) {
    log::Infoln("Start initial compatible provider {}", name);
  } else {
    log::Infoln("Start initial provider {}", name);
  }
  auto initial = p->Initial();
  auto st = co_await std::move(initial);
  if (st) {
    ProviderLoadedHookFn hook;
    {
      // The hook is copied under the lock and called after it is released, so a slow hook blocks
      // no one and the hook itself may call SetProviderLoadedHook without deadlock.
      std::lock_guard lock(H().mu);
      hook = H().loaded;
    }
    // Reached on success alone; a failed provider ends in a warning and doesn't stop the others,
    // which have tasks of their own.
    if (hook) hook(name);
  } else if (proxy) {
    log::Warnln("initial proxy provider {} error: {}", name, st.error());
  } else {
    log::Warnln("initial rule provider {} error: {}", name, st.error());
  }
}

std::string HostPort(const std::string& host, int64_t port) {
  // A colon marks an IPv6 literal, which needs brackets to keep its port apart: "::1" and 123 give
  // "[::1]:123". The host must come without brackets, or it would get a second pair.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Has no fields: the state lives in the components it calls, so one shared instance is enough.
class RealEngine final : public Engine {
 public:
  void SetLogLevel(log::LogLevel level) override { log::SetLevel(level); }

  void SetStatus(tunnel::TunnelStatus status) override {
    switch (status) {
      case tunnel::TunnelStatus::kSuspend: tunnel::OnSuspend(); break;
      case tunnel::TunnelStatus::kInner: tunnel::OnInnerLoading(); break;
      case tunnel::TunnelStatus::kRunning: tunnel::OnRunning(); break;
    }
  }

  void ResetCertificates() override { component::ca::ResetCertificate(); }
  Status AddCertificate(const std::string& certificate) override {
    return component::ca::AddCertificate(certificate);
  }

  void UpdateExperimental(const config::Experimental& e) override {
    // Read by the QUIC component when it makes its sockets.
    if (e.QUICDisableGSO) ::setenv("TARVOK_QUIC_DISABLE_GSO", "true", 1);
    if (e.QUICDisableECN) ::setenv("TARVOK_QUIC_DISABLE_ECN", "true", 1);
    resolver::SetIP4PEnable(e.IP4PEnable);
  }

  void UpdateUsers(const std::vector<component::auth::AuthUser>& users) override {
    // The result may be null, and it is stored even then, so that an authenticator from an earlier
    // configuration doesn't stay in force. The log line appears only for a non-null one.
    auto authenticator = component::auth::NewAuthenticator(users);
    listener::auth::DefaultAuthStore()->SetAuthenticator(authenticator);
    if (authenticator) log::Infoln("Authentication of local server updated");
  }

  void UpdateTables(const Config& cfg) override {
    // The tables are gathered in a local first and handed over in one call, so proxies, rules and
    // sniffer from the same configuration go in together.
    tunnel::Tables t;
    t.proxies = cfg.Proxies;
    t.providers = cfg.Providers;
    t.rules.assign(cfg.Rules.begin(), cfg.Rules.end());
    // The sub-rule table is a pointer and may be null when there is none.
    if (cfg.SubRules) {
      for (const auto& [name, list] : *cfg.SubRules) {
        t.sub_rules.emplace(name, tunnel::RuleList(list.begin(), list.end()));
      }
    }
    t.rule_providers = cfg.RuleProviders;
    // SUB-RULE rules look their sub-rules up in this table without owning
    // it; the dispatcher keeps it alive with the rules.
    t.owner = cfg.SubRules;
    // Built whether or not sniffing is enabled; Enable decides here only which line is logged.
    t.sniffer = BuildSniffer(cfg.Sniffer);
    tunnel::UpdateTables(std::move(t));
    if (cfg.Sniffer.Enable) {
      log::Infoln("Sniffer is loaded and working");
    } else {
      log::Infoln("Sniffer is closed");
    }
  }

  void UpdateHosts(std::shared_ptr<const resolver::Hosts> hosts) override {
    resolver::DefaultHosts.Store(std::move(hosts));
  }

  // Pushes the settings one by one into their components. log_lines lets a caller leave out the
  // two informational lines; ApplyConfig asks for them.
  void UpdateGeneral(const General& g, bool log_lines) override {
    tunnel::SetMode(ToTunnel(g.Mode));
    tunnel::SetFindProcessMode(ToTunnel(g.FindProcessMode));
    // The sense is reversed: IPv6 on is stored as DisableIPv6 false, and GetGeneral turns it back.
    resolver::DisableIPv6.Store(!g.IPv6);
    component::dialer::SetTcpConcurrent(g.TCPConcurrent);
    if (log_lines && g.TCPConcurrent) log::Infoln("Use tcp concurrent");
    adapter::inbound::SetTfo(g.InboundTfo);
    adapter::inbound::SetMPTCP(g.InboundMPTCP);
    // The configuration holds plain numbers of seconds, so the unit is attached here.
    component::keepalive::SetKeepAliveIdle(std::chrono::seconds(g.KeepAliveIdle));
    component::keepalive::SetKeepAliveInterval(std::chrono::seconds(g.KeepAliveInterval));
    component::keepalive::SetDisableKeepAlive(g.DisableKeepAlive);
    adapter::SetUnifiedDelay(g.UnifiedDelay);
    component::dialer::GlobalInterfaceName().Store(g.Interface);
    component::dialer::GlobalRoutingMark().Store(static_cast<int32_t>(g.RoutingMark));
    // A mark of 0 logs nothing; 255 is logged as 0xff.
    if (log_lines && g.RoutingMark > 0) log::Infoln("Use routing mark: {:#x}", g.RoutingMark);
    component::iface::FlushCache();
    // The mode goes to two places, config and the geodata component, and both calls are needed to
    // keep them in step.
    config::SetGeodataModeDefault(g.GeodataMode);
    component::geodata::SetGeodataMode(g.GeodataMode);
    component::geodata::SetLoader(g.GeodataLoader);
    component::geodata::SetSiteMatcher(g.GeositeMatcher);
    component::geodata::SetGeoIpUrl(g.GeoXUrl.GeoIp);
    component::geodata::SetGeoSiteUrl(g.GeoXUrl.GeoSite);
    component::geodata::SetMmdbUrl(g.GeoXUrl.Mmdb);
    component::geodata::SetASNUrl(g.GeoXUrl.ASN);
    // Held to the end of the function, so the copies kept here and the values given to the
    // components below change under one lock.
    std::lock_guard lock(U().mu);
    U().ua = g.GlobalUA;
    U().etag = g.ETagSupport;
    component::http::SetUA(g.GlobalUA);
    component::resource::SetETag(g.ETagSupport);
    component::tls::SetGlobalFingerprint(g.GlobalClientFingerprint);
  }

  void UpdateNTP(const config::NTP& ntp) override {
    if (ntp.Enable) {
      ntp::ntp::ReCreateNTPService(HostPort(ntp.Server, ntp.Port), static_cast<int>(ntp.Interval),
                                   ntp.DialerProxy, ntp.WriteToSystem);
    } else {
      // The disabled case makes the call too, as an earlier apply may have left a service running.
      ntp::ntp::ReCreateNTPService("", 0, "", false);
    }
  }

  // Builds the resolvers, enhancer and service first, then publishes them in the resolver globals,
  // and recreates the listening server last. A question that reaches the new server thus finds the
  // new globals in place.
  void UpdateDNS(const config::DNS& c, bool general_ipv6) override {
    if (!c.Enable) {
      // With DNS disabled the globals are cleared, so no resolver from an earlier configuration
      // stays reachable through them.
      resolver::DefaultResolver.Store(nullptr);
      resolver::DefaultEnhancer.Store(nullptr);
      resolver::DefaultService.Store(nullptr);
      resolver::ProxyServerHostResolver.Store(nullptr);
      resolver::DirectHostResolver.Store(nullptr);
      dns::ReCreateServer("", nullptr);
      return;
    }
    // Both switches must be on: ipv6 true under DNS but false in the general settings gives false.
    // The value is put into a copy, so the caller's configuration stays as parsed.
    const bool ipv6 = c.IPv6 && general_ipv6;
    dns::Config rc = c;
    rc.IPv6 = ipv6;
    auto resolvers = dns::NewResolver(rc);

    // The pools of a parsed configuration have left the cache file alone so
    // far; only now, as it is applied, do they read (or flush) what it holds.
    if (c.FakeIPPool) c.FakeIPPool->Restore();
    if (c.FakeIPPool6) c.FakeIPPool6->Restore();
    auto enhancer = dns::NewEnhancer(ipv6, c.EnhancedMode, c.FakeIPPool, c.FakeIPPool6,
                                     c.FakeIPSkipper, c.UseHosts);
    // State is carried over from the enhancer still in the global, so this must come before the
    // new one is stored below. The cast gives null if none is stored or it is of another type, and
    // the new one then starts without that state.
    if (auto old = std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::DefaultEnhancer.Load())) {
      enhancer->PatchFrom(*old);
    }
    // The handler and the probe are given the same main resolver and enhancer.
    auto service = dns::NewService(dns::NewHandler(resolvers->Main(), enhancer),
                                   dns::NewProbe(resolvers->Main(), enhancer));

    resolver::DefaultResolver.Store(resolvers);
    resolver::DefaultEnhancer.Store(enhancer);
    resolver::DefaultService.Store(service);
    resolver::SystemHostsEnabled.Store(c.UseSystemHosts);
    // Go by the use here and not by the name: Invalid() returning true counts as usable. A null
    // resolver, or one for which it returns false, is replaced by the main resolver, so the two
    // globals below are set even when no separate servers are configured.
    auto usable = [](const std::shared_ptr<dns::Resolver>& r) { return r && r->Invalid(); };
    resolver::ProxyServerHostResolver.Store(usable(resolvers->ProxyResolver())
                                                ? std::shared_ptr<resolver::Resolver>(resolvers->ProxyResolver())
                                                : std::shared_ptr<resolver::Resolver>(resolvers->Main()));
    resolver::DirectHostResolver.Store(usable(resolvers->DirectResolver())
                                           ? std::shared_ptr<resolver::Resolver>(resolvers->DirectResolver())
                                           : std::shared_ptr<resolver::Resolver>(resolvers->Main()));
    dns::ReCreateServer(c.Listen, service);
  }

  void UpdateTunnels(const std::vector<listener::config::Tunnel>& tunnels) override {
    std::vector<listener::Forward> forwards;
    for (const auto& t : tunnels) {
      // One forward per network: a tunnel listing tcp and udp yields two entries that differ only
      // in the network.
      for (const auto& network : t.Network) forwards.push_back({network, t.Address, t.Target, t.Proxy});
    }
    listener::PatchTunnel(forwards, tunnel::DefaultTunnel());
  }

  void InitInnerTcp() override { listener::inner::New(tunnel::DefaultTunnel()); }

  void LoadProxyProviders(const config::ProxyProviderTable& providers) override {
    for (const auto& [name, p] : providers) {
      // Spawned and not awaited, so the apply goes on while providers load. Null entries are
      // skipped, since LoadOne uses the pointer at once.
      if (p) lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(), LoadOne(p, true));
    }
  }

  void UpdateProfile(const Config& cfg) override {
    // The switch is stored before the early return, so turning it off takes effect as well.
    component::profile::StoreSelectedEnabled().Store(cfg.Profile.StoreSelected);
    if (!cfg.Profile.StoreSelected) return;
    SelectedMapSource source;
    {
      // Copied out under the lock and called after it is released, because the source may do slow
      // work or call a setter that needs the same mutex.
      std::lock_guard lock(H().mu);
      source = H().selected;
    }
    // The cache file in the home directory, opened on first use.
    if (!source) {
      source = []() -> std::optional<std::map<std::string, std::string>> {
        auto& cache = component::profile::cachefile::Cache();
        // No value means that nothing could be read, and the selections are then left alone.
        if (!cache.IsOpen()) return std::nullopt;
        return cache.SelectedMap();
      };
    }
    auto stored = source();
    if (!stored) return;
    PatchSelectGroup(cfg.Proxies, *stored);
  }

  void LoadRuleProviders(const config::RuleProviderTable& providers) override {
    for (const auto& [name, p] : providers) {
      if (p) lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(), LoadOne(p, false));
    }
  }

  // Nothing is collected here; the caches that matter are dropped by the
  // components that own them.
  void ForceGC() override {}

  void UpdateUpdater(const Config& cfg) override {
    component::updater::SetGeoAutoUpdate(cfg.General.GeoAutoUpdate);
    component::updater::SetGeoUpdateInterval(cfg.General.GeoUpdateInterval);
    const auto& c = cfg.Controller;
    // The updater is made the default before its download starts, and the task shares that same
    // object.
    auto ui = component::updater::NewUiUpdater(c.ExternalUI, c.ExternalUIURL, c.ExternalUIName);
    component::updater::SetDefaultUIUpdater(ui);
    // In a task of its own: the apply runs on whatever thread called it, and
    // the download's connections need the workers.
    lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(), component::updater::AutoDownload(ui));
  }

  void ResetConnection() override { resolver::ResetConnection(); }

  void Shutdown() override {
    listener::Cleanup();
    // The enhancer is null after DNS has been disabled, and then there is no fake pool state to
    // store.
    if (resolver::DefaultEnhancer.Load()) resolver::StoreFakePoolState();
    log::Warnln("Tarvok shutting down");
  }
};

// Creates the default on first use while holding the lock, which works because DefaultEngine
// doesn't take it. The returned copy keeps the engine alive if SetEngine replaces it meanwhile.
std::shared_ptr<Engine> CurrentEngine() {
  std::lock_guard lock(H().mu);
  if (!H().engine) H().engine = DefaultEngine();
  return H().engine;
}

}  // namespace

std::shared_ptr<Engine> DefaultEngine() {
  // The shared pointer itself is on the heap and not freed, so its reference stays and the engine
  // isn't destroyed at exit.
  static auto* engine = new std::shared_ptr<Engine>(std::make_shared<RealEngine>());
  return *engine;
}

// Affects later calls; an apply already under way keeps the engine it started with. Passing null
// brings back the default on next use.
void SetEngine(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(H().mu);
  H().engine = std::move(engine);
}

void SetProviderLoadedHook(ProviderLoadedHookFn hook) {
  std::lock_guard lock(H().mu);
  H().loaded = std::move(hook);
}

void SetSelectedMapSource(SelectedMapSource source) {
  std::lock_guard lock(H().mu);
  H().selected = std::move(source);
}

// Reads and parses without applying. An empty file is refused here, so the error can name the
// path.
Result<std::shared_ptr<Config>> ParseWithPath(const std::string& path) {
  auto bytes = config::ReadConfigFile(path);
  if (!bytes) return Fail(bytes.error());
  if (bytes->empty()) return Fail(fmt::format("configuration file {} is empty", path));
  return config::Parse(*bytes);
}

void ApplyConfig(std::shared_ptr<Config> cfg) {
  if (!cfg) return;
  // Chosen before the lock is taken, so an apply that has to wait uses the engine that was current
  // when it was called.
  auto e = CurrentEngine();
  std::lock_guard lock(g_apply_mu);
  e->SetLogLevel(cfg->General.LogLevel);
  // Stays suspended while tables, DNS and tunnels are exchanged; the status moves to kInner and
  // then kRunning further down.
  e->SetStatus(tunnel::TunnelStatus::kSuspend);
  e->ResetCertificates();
  for (const auto& cert : cfg->TLS.CustomTrustCert) {
    // A certificate that can't be added is logged and skipped, and the rest of the configuration
    // still applies. The reset above comes first, since it would otherwise drop the ones added
    // here.
    if (auto st = e->AddCertificate(cert); !st) log::Warnln("{}\nadd error: {}", cert, st.error());
  }
  e->UpdateExperimental(cfg->Experimental);
  e->UpdateUsers(cfg->Users);
  e->UpdateTables(*cfg);
  e->UpdateHosts(cfg->Hosts);
  e->UpdateGeneral(cfg->General, true);
  e->UpdateNTP(cfg->NTP);
  e->UpdateDNS(cfg->DNS, cfg->General.IPv6);
  e->UpdateTunnels(cfg->Tunnels);
  // Set before the provider tasks are spawned. They aren't awaited, so kRunning below may be
  // reached while some are still loading.
  e->SetStatus(tunnel::TunnelStatus::kInner);
  e->InitInnerTcp();
  e->LoadProxyProviders(cfg->Providers);
  // Follows UpdateTables, so the selections are put on groups already handed to the tunnel. A
  // group may get its selection before its providers have loaded.
  e->UpdateProfile(*cfg);
  e->LoadRuleProviders(cfg->RuleProviders);
  e->ForceGC();
  e->SetStatus(tunnel::TunnelStatus::kRunning);
  e->UpdateUpdater(*cfg);
  // Comes after UpdateDNS, when the resolver globals already hold the new objects.
  e->ResetConnection();
}

// Asks the live components instead of remembering the last Config, so a setting changed outside
// ApplyConfig shows up too.
General GetGeneral() {
  General g;
  auto ports = listener::GetPorts();
  g.Port = ports.Port;
  g.SocksPort = ports.SocksPort;
  g.RedirPort = ports.RedirPort;
  g.TProxyPort = ports.TProxyPort;
  g.MixedPort = ports.MixedPort;
  g.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.VmessConfig = ports.VmessConfig;
  // A null authenticator means no users, and the field keeps its default.
  if (auto a = listener::auth::DefaultAuthStore()->Authenticator()) g.Authentication = a->Users();
  g.SkipAuthPrefixes = adapter::inbound::SkipAuthPrefixes();
  g.LanAllowedIPs = adapter::inbound::AllowedIPs();
  g.LanDisAllowedIPs = adapter::inbound::DisAllowedIPs();
  g.AllowLan = listener::AllowLan();
  g.BindAddress = listener::BindAddress();
  g.InboundTfo = adapter::inbound::Tfo();
  g.InboundMPTCP = adapter::inbound::MPTCP();
  g.Mode = FromTunnel(tunnel::Mode());
  g.FindProcessMode = static_cast<config::FindProcessMode>(static_cast<int32_t>(tunnel::GetFindProcessMode()));
  g.Sniffing = tunnel::IsSniffing();
  g.UnifiedDelay = adapter::UnifiedDelayEnabled();
  g.LogLevel = log::Level();
  g.IPv6 = !resolver::DisableIPv6.Load();
  g.Interface = component::dialer::GlobalInterfaceName().Load();
  g.RoutingMark = component::dialer::GlobalRoutingMark().Load();
  g.TCPConcurrent = component::dialer::GetTcpConcurrent();
  // Converts back to whole seconds, the unit UpdateGeneral took in.
  g.KeepAliveIdle = std::chrono::duration_cast<std::chrono::seconds>(component::keepalive::KeepAliveIdle()).count();
  g.KeepAliveInterval = std::chrono::duration_cast<std::chrono::seconds>(component::keepalive::KeepAliveInterval()).count();
  g.DisableKeepAlive = component::keepalive::DisableKeepAlive();
  // Filled by position: GeoIp, Mmdb, ASN, GeoSite. This differs from the order of the setters in
  // UpdateGeneral, and a swap would put an address in the wrong field without any complaint from
  // the compiler.
  g.GeoXUrl = {component::geodata::GeoIpUrl(), component::geodata::MmdbUrl(),
               component::geodata::ASNUrl(), component::geodata::GeoSiteUrl()};
  g.GeoAutoUpdate = component::updater::GeoAutoUpdate();
  g.GeoUpdateInterval = component::updater::GeoUpdateInterval();
  g.GeodataMode = component::geodata::GeodataMode();
  g.GeodataLoader = component::geodata::LoaderName();
  g.GeositeMatcher = component::geodata::SiteMatcher();
  // Needed for ua and etag, the two values read from U() below.
  std::lock_guard lock(U().mu);
  g.Tun = listener::GetTunConf();
  g.GlobalClientFingerprint = component::tls::GlobalFingerprint();
  g.GlobalUA = U().ua;
  g.ETagSupport = U().etag;
  return g;
}

void Shutdown() { CurrentEngine()->Shutdown(); }

// Walks the configured proxies and looks each up in the stored map, so a stored name that no
// longer exists is ignored. With {"Proxy": "hk"}, the group named Proxy gets ForceSet("hk"), and
// groups not in the map keep their present choice.
void PatchSelectGroup(const config::ProxyTable& proxies,
                      const std::map<std::string, std::string>& selected) {
  for (const auto& [name, proxy] : proxies) {
    auto it = selected.find(name);
    if (it == selected.end() || !proxy) continue;
    // Held in a local so that the raw pointer from the cast stays valid through ForceSet. The cast
    // gives null for adapters that offer no selection, and these are passed over even if their
    // name is stored.
    auto adapter = proxy->Adapter();
    if (auto* group = dynamic_cast<adapter::outboundgroup::SelectAble*>(adapter.get())) {
      group->ForceSet(it->second);
    }
  }
}

}  // namespace tarvok::hub::executor
