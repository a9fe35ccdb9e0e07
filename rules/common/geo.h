// Rules on geo data: the country of an address (GEOIP, SRC-GEOIP, with the
// special country "lan" that needs no data) and the geosite category of the
// host (GEOSITE). The configuration also uses them as plain matchers: a
// GEOIP rule for "geoip:" address items, its fallback-filter form for the
// DNS fallback decision, a GEOSITE rule for "geosite:" domain items.
//
// In MMDB mode the codes of an address are looked up once per connection
// and kept in SrcGeoIP / DstGeoIP, so a rule list with many GEOIP rules does
// one database lookup per address; in geodata mode a matched code is
// appended to that list for the rules that follow.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "component/geodata/router/router.h"
#include "constant/matcher.h"
#include "constant/routing.h"
#include "rules/common/base.h"

namespace tarvok::rules::common {

// Private, unspecified, loopback, multicast or link-local unicast, or the
// fake-IP broadcast address of the installed DNS enhancer.
bool IsLan(const lib::netip::Addr& ip);

class GEOIP final : public constant::RuleGroup, public constant::IpMatcher {
 public:
  GEOIP(std::string country, std::string_view adapter, bool source, bool no_resolve)
      : country_(std::move(country)), adapter_(adapter), is_source_ip_(source),
        no_resolve_ip_(no_resolve), is_lan_(country_ == "lan") {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  // The code, lower-cased.
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return is_source_ip_ ? constant::RuleType::kSrcGeoIP : constant::RuleType::kGeoIP;
  }
  // The matcher's count in geodata mode; 0 otherwise or when it cannot load.
  int GetRecodeSize() const override;

  // The address alone, no connection cache.
  bool MatchIp(const lib::netip::Addr& ip) const override;
  // Fails with "not geodata mode" in MMDB mode.
  Result<component::geodata::router::IPMatcherPtr> GetIPMatcher() const;
  // Whether the address lies in the country (LAN test excluded).
  bool InCountry(const lib::netip::Addr& ip) const;
  bool IsLanRule() const { return is_lan_; }

 private:
  std::string country_;
  std::string adapter_;
  bool is_source_ip_;
  bool no_resolve_ip_;
  bool is_lan_;
};

// Lower-cases country; for any code but "lan" makes sure the GeoIP data is
// ready ("can't initial GeoIP: %s" logged and returned) and, in geodata
// mode, loads its matcher (failure: "[GeoIP] %w").
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter,
                                        bool source, bool no_resolve);

// The DNS fallback decision over a GEOIP rule: an answer address looks
// foreign (use the fallback servers) when it is present, not a LAN address
// and not located in the rule's country. An address that cannot be judged
// (no matcher) is not foreign.
std::shared_ptr<const constant::IpMatcher> NewDnsFallbackFilter(std::shared_ptr<const GEOIP> rule);

class GEOSITE final : public constant::RuleGroup, public constant::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string_view adapter) : country_(std::move(country)), adapter_(adapter) {}

  std::string Adapter() const override { return adapter_; }
  // Judges RuleHost; an empty host never matches.
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kGeoSite; }
  int GetRecodeSize() const override;

  bool MatchDomain(std::string_view domain) const override;
  Result<component::geodata::router::DomainMatcherPtr> GetDomainMatcher() const;
  // Remembers the matcher the geo data gave at generation (see
  // GeoSiteGeneration): until the data is cleared, matches use it without
  // asking the shared cache. Call before the rule is shared.
  void KeepMatcher(const component::geodata::router::DomainMatcherPtr& matcher, uint64_t generation);

 private:
  std::string country_;  // as written: the category, attributes and "!"
  std::string adapter_;
  // Weak, so that cleared data is freed with the cache; empty for negated
  // codes, whose matcher the cache does not hold.
  std::weak_ptr<const component::geodata::router::DomainMatcher> kept_;
  uint64_t kept_generation_ = 0;
};

// Makes sure the GeoSite data is ready ("can't initial GeoSite: %s") and
// loads the matcher ("load GeoSite data error, %w").
Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter);

}  // namespace tarvok::rules::common
