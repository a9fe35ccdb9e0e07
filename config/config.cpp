#include "config/config.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "config/builders.h"
#include "config/sections.h"
#include "constant/path.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tarvok::config {

namespace netip = lib::netip;

Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig& raw) {
  return ParseRawConfig(raw, DefaultSectionBuilders());
}

Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig& raw, const SectionBuilders& builders) {
  auto cfg = std::make_shared<Config>();
  log::Infoln("Start initial configuration in progress");
  const auto start = std::chrono::steady_clock::now();

  cfg->General = detail::ParseGeneral(raw);
  // The builders below read the settings of this configuration from here,
  // not from the running engine; nothing process-wide changes until the
  // executor applies the result.
  ParsingScope scope(&cfg->General);

  auto controller = detail::ParseController(raw);
  if (!controller) return Fail(controller.error());
  cfg->Controller = std::move(*controller);

  cfg->Experimental = {raw.Experimental.QUICDisableGSO, raw.Experimental.QUICDisableECN,
                       raw.Experimental.IP4PEnable};
  cfg->IPTables = {raw.IPTables.Enable, raw.IPTables.InboundInterface, raw.IPTables.Bypass,
                   raw.IPTables.DnsRedirect};
  cfg->NTP = {raw.NTP.Enable, raw.NTP.Server, raw.NTP.Port, raw.NTP.Interval, raw.NTP.DialerProxy,
              raw.NTP.WriteToSystem};
  cfg->Profile = {raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  cfg->TLS = {raw.TLS.Certificate, raw.TLS.PrivateKey, raw.TLS.ClientAuthType,
              raw.TLS.ClientAuthCert, raw.TLS.EchKey,
              raw.TLS.CustomTrustCert.value_or(std::vector<std::string>{})};

  auto proxies = ParseProxies(raw, builders);
  if (!proxies) return Fail(proxies.error());
  cfg->Proxies = std::move(proxies->Proxies);
  cfg->Providers = std::move(proxies->Providers);

  auto listeners = ParseListeners(raw, builders.ParseListener);
  if (!listeners) return Fail(listeners.error());
  cfg->Listeners = std::move(*listeners);

  log::Infoln("Geodata Loader mode: {}", detail::NormalizeLoader(cfg->General.GeodataLoader));
  log::Infoln("Geosite Matcher implementation: {}", detail::NormalizeMatcher(cfg->General.GeositeMatcher));

  auto rule_providers = ParseRuleProviders(raw, tunnel::DefaultProviderTunnel(),
                                           builders.ParseRuleProvider, builders.ParseRule);
  if (!rule_providers) return Fail(rule_providers.error());
  cfg->RuleProviders = std::move(*rule_providers);

  auto sub_rules = ParseSubRules(raw, cfg->Proxies, cfg->RuleProviders, builders.ParseRule);
  if (!sub_rules) return Fail(sub_rules.error());
  cfg->SubRules = std::move(*sub_rules);

  auto rules = ParseRules(raw.Rule, cfg->Proxies, cfg->RuleProviders, cfg->SubRules, "rules",
                          builders.ParseRule);
  if (!rules) return Fail(rules.error());
  cfg->Rules = std::move(*rules);

  auto hosts = ParseHosts(raw);
  if (!hosts) return Fail(hosts.error());
  cfg->Hosts = std::move(*hosts);

  if (!raw.IPv6 || !detail::VerifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }

  auto dns = ParseDNS(raw, cfg->RuleProviders);
  if (!dns) return Fail(dns.error());
  cfg->DNS = std::move(*dns);

  cfg->General.Tun = ParseTun(raw.Tun, cfg->DNS);

  listener::config::TuicServer tuic;
  tuic.Enable = raw.TuicServer.Enable;
  tuic.Listen = raw.TuicServer.Listen;
  tuic.Token = raw.TuicServer.Token.value_or(std::vector<std::string>{});
  tuic.Users = raw.TuicServer.Users;
  tuic.Certificate = raw.TuicServer.Certificate;
  tuic.PrivateKey = raw.TuicServer.PrivateKey;
  tuic.CongestionController = raw.TuicServer.CongestionController;
  tuic.MaxIdleTime = raw.TuicServer.MaxIdleTime;
  tuic.AuthenticationTimeout = raw.TuicServer.AuthenticationTimeout;
  tuic.ALPN = raw.TuicServer.ALPN;
  tuic.MaxUdpRelayPacketSize = raw.TuicServer.MaxUdpRelayPacketSize;
  tuic.CWND = raw.TuicServer.CWND;
  cfg->General.TuicServer = std::move(tuic);

  cfg->Users = detail::ParseAuthentication(raw.Authentication);

  if (raw.Tunnels) {
    for (const auto& t : *raw.Tunnels) {
      if (!t.Proxy.empty() && !cfg->Proxies.contains(t.Proxy)) {
        return Fail(fmt::format("tunnel proxy {} not found", t.Proxy));
      }
    }
    cfg->Tunnels = *raw.Tunnels;
  }

  auto sniffer = ParseSniffer(cfg->RuleProviders, raw.Sniffer);
  if (!sniffer) return Fail(sniffer.error());
  cfg->Sniffer = std::move(*sniffer);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  log::Infoln("Initial configuration complete, total time: {}ms", elapsed.count());
  return cfg;
}

Result<std::shared_ptr<Config>> Parse(std::string_view bytes) {
  auto raw = UnmarshalRawConfig(bytes);
  if (!raw) return Fail(raw.error());
  return ParseRawConfig(*raw);
}

}  // namespace tarvok::config
