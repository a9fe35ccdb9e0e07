/*
 * Fills the table of builder functions through which the section parsers create proxies, groups,
 * providers, rules and inbounds. Most entries are thin adapters: they call the parser of the layer
 * concerned, pass its error on unchanged and hand the result back as a pointer to the interface
 * type. Building the table also registers the resolver factory for wireguard proxies, so it has to
 * happen before such proxies are parsed.
 */
#include "config/builders.h"

#include <fmt/format.h>

#include "adapter/outbound/wireguard/wireguard.h"
#include "adapter/outboundgroup/parser.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/parser.h"
#include "adapter/provider/healthcheck.h"
#include "adapter/provider/provider.h"
#include "adapter/provider/provider_parser.h"
#include "adapter/provider/resource.h"
#include "listener/inbound/parser.h"
#include "rules/parser.h"
#include "config/nameserver.h"
#include "dns/resolver.h"
#include "rules/provider/parser.h"

namespace tarvok::config {

namespace {

// "remote-dns-resolve" of wireguard proxies: their "dns" texts in our
// name-server syntax, each server's queries through the tunnel.
Result<std::shared_ptr<component::resolver::Resolver>> WireGuardResolver(
    const std::vector<std::string>& servers, std::shared_ptr<constant::ProxyAdapter> via, bool ipv6) {
  auto parsed = ParseNameServer(servers, false, false);
  if (!parsed) return Fail(parsed.error());
  dns::Config c;
  c.NameServer = std::move(*parsed);
  // All servers share the one adapter, so no query of this resolver is left without the tunnel as
  // its way out.
  for (auto& ns : c.NameServer) ns.ProxyAdapter = via;
  c.IPv6 = ipv6;
  return std::shared_ptr<component::resolver::Resolver>(dns::NewResolver(c));
}

}  // namespace

SectionBuilders DefaultSectionBuilders() {
  // A side effect outside the returned table: ParseProxy below hands over only the mapping, so the
  // factory cannot travel with the call and is registered here. Repeated calls register the same
  // function again.
  adapter::outbound::wireguard::SetResolverFactory(&WireGuardResolver);
  SectionBuilders b;
  b.ParseRule = rules::ParseRuleFunction();
  b.ParseListener = &listener::inbound::ParseListener;
  b.ParseRuleProvider = [](const std::string& name, const boost::json::object& mapping,
                           RuleBuilder parse_rule)
      -> Result<std::shared_ptr<constant::provider::RuleProvider>> {
    // parse_rule is handed on so that rules inside a provider can be built by the same function as
    // those written in the configuration itself.
    auto p = rules::provider::ParseRuleProvider(name, mapping, std::move(parse_rule));
    if (!p) return Fail(p.error());
    return std::shared_ptr<constant::provider::RuleProvider>(std::move(*p));
  };
  b.NewDefaultProvider = [](std::vector<std::shared_ptr<constant::Proxy>> members)
      -> Result<std::shared_ptr<constant::provider::ProxyProvider>> {
    namespace provider = adapter::provider;
    // No URL and no interval: tested only when a group asks, lazily.
    auto hc = provider::NewHealthCheck(members, "", 5000, 0, true, {});
    // members is moved only here, after the health check above was given the same list. Doing both
    // in one call would leave the order of the move and the read open.
    auto made = provider::NewCompatibleProvider("default", std::move(members), std::move(hc));
    if (!made) return Fail(made.error());
    return std::shared_ptr<constant::provider::ProxyProvider>(std::move(*made));
  };
  b.ParseProxy = [](const boost::json::object& mapping) -> Result<std::shared_ptr<constant::Proxy>> {
    auto p = adapter::ParseProxy(mapping);
    if (!p) return Fail(p.error());
    return std::shared_ptr<constant::Proxy>(std::move(*p));
  };
  b.ParseProxyProvider = [](const std::string& name, const boost::json::object& mapping)
      -> Result<std::shared_ptr<constant::provider::ProxyProvider>> {
    // The engine's fetcher, vehicles and cache file, with its proxy parser.
    auto p = adapter::provider::ParseProxyProvider(name, mapping);
    if (!p) return Fail(p.error());
    return std::shared_ptr<constant::provider::ProxyProvider>(std::move(*p));
  };
  b.ParseProxyGroup = [](const boost::json::object& mapping, const ProxyTable& proxies,
                         ProxyProviderTable& providers, const std::vector<std::string>& proxy_names,
                         const std::vector<std::string>& provider_names) {
    namespace group = adapter::outboundgroup;
    // The group parser receives this maker as a function value, so it can create a provider over a
    // group's own listed proxies without knowing the provider classes. URL, timeout, interval,
    // laziness and expected status come from the group's check settings, unlike the fixed values
    // of the "default" provider.
    group::CompatibleProviderMaker own = [](std::string name, group::Members members,
                                            group::OwnHealthCheck check)
        -> Result<group::ProviderPtr> {
      auto hc = adapter::provider::NewHealthCheck(
          members, check.url, static_cast<uint32_t>(check.timeout_ms),
          static_cast<uint32_t>(check.interval_seconds), check.lazy, check.expected);
      // As above, the move has to follow the health check, which reads members.
      auto made =
          adapter::provider::NewCompatibleProvider(std::move(name), std::move(members), std::move(hc));
      if (!made) return Fail(made.error());
      return group::ProviderPtr(std::move(*made));
    };
    return group::ParseProxyGroup(mapping, proxies, providers, proxy_names, provider_names, own);
  };
  b.NewGlobalGroup = [](std::shared_ptr<constant::provider::ProxyProvider> default_provider)
      -> Result<std::shared_ptr<constant::ProxyAdapter>> {
    // Everything but the name keeps its default. The selector gets a list with exactly one
    // provider, so its choices are the members of that provider.
    adapter::outboundgroup::GroupCommonOption option;
    option.Name = "GLOBAL";
    return std::shared_ptr<constant::ProxyAdapter>(
        adapter::outboundgroup::NewSelector(option, {std::move(default_provider)}));
  };
  return b;
}

}  // namespace tarvok::config
