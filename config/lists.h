// The two list readers every address or domain filter of the configuration
// goes through. Next to plain prefixes and domain patterns they accept
// "geoip:cn,us", "geosite:google" and "rule-set:name" items (any letter case
// in the prefix) and turn the whole list into matchers: the geo and rule-set
// matchers first, in item order, then one set holding all plain items.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain.h"
#include "component/trie/domain_set.h"
#include "constant/matcher.h"
#include "constant/provider/interface.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::config {

using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;
using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using RuleProviderTable = constant::provider::RuleProviderMap;
using DomainTrie = component::trie::DomainTrie<component::trie::Empty>;

// IP prefixes as one matcher: the merged range set of component/cidr. DNS
// answers may carry IPv4 addresses in their IPv4-mapped IPv6 form; the
// lists of the configuration name them as IPv4, so MatchIp unmaps first.
class IpCidrSet final : public constant::IpMatcher {
 public:
  // The prefix's reader error for text that is not a prefix.
  Status AddIpCidrForString(std::string_view text) { return set_.AddIpCidrForString(text); }
  void AddIpCidr(const lib::netip::Prefix& prefix) { (void)set_.AddIpCidr(prefix); }
  // Sorts and joins the ranges. Call once filled.
  Status Merge() { return set_.Merge(); }
  bool IsEmpty() const { return set_.IsEmpty(); }
  bool MatchIp(const lib::netip::Addr& addr) const override { return set_.IsContain(addr.Unmap()); }

 private:
  component::cidr::IpCidrSet set_;
};

// A filled domain trie as one matcher: its succinct set (the trie itself is
// not kept).
class DomainSet final : public constant::DomainMatcher {
 public:
  explicit DomainSet(std::shared_ptr<const component::trie::DomainSet> set) : set_(std::move(set)) {}
  bool MatchDomain(std::string_view domain) const override { return component::trie::Has(set_, domain); }

 private:
  std::shared_ptr<const component::trie::DomainSet> set_;
};
DomainMatcherPtr NewDomainSet(std::shared_ptr<DomainTrie> trie);

// The geo data matchers. The geo data component installs its builders; until
// it does, every "geoip:" and "geosite:" reference fails with
// "GeoIP data is not available: %s" / "GeoSite data is not available: %s".
using GeoIPBuilder = std::function<Result<IpMatcherPtr>(const std::string& code,
                                                        const std::string& label, bool src,
                                                        bool no_resolve)>;
using GeoSiteBuilder =
    std::function<Result<DomainMatcherPtr>(const std::string& code, const std::string& label)>;
// The DNS fallback filter of a country code: true for an answer address that
// looks foreign.
using GeoIPFallbackBuilder = std::function<Result<IpMatcherPtr>(const std::string& code)>;
void SetGeoBuilders(GeoIPBuilder geoip, GeoSiteBuilder geosite,
                    GeoIPFallbackBuilder fallback = nullptr);
Result<IpMatcherPtr> NewGEOIP(const std::string& code, const std::string& label, bool src,
                              bool no_resolve);
// Until a fallback builder is installed: "GeoIP data is not available: %s".
Result<IpMatcherPtr> NewGEOIPFallbackFilter(const std::string& code);
Result<DomainMatcherPtr> NewGEOSITE(const std::string& code, const std::string& label);

// The list readers; trie is the trie plain domain items go into (made when
// null), and a trie passed in with entries yields a domain set even when the
// list adds none.
Result<std::vector<IpMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& items,
                                              std::shared_ptr<IpCidrSet> set,
                                              const std::string& label,
                                              const RuleProviderTable& providers);
Result<std::vector<DomainMatcherPtr>> ParseDomain(const std::vector<std::string>& items,
                                                  std::shared_ptr<DomainTrie> trie,
                                                  const std::string& label,
                                                  const RuleProviderTable& providers);

// A rule provider as an address or a domain matcher. Errors: "not found
// rule-set: %s", "rule provider type error, except ipcidr,actual %s" (and
// "... except domain,..."); a classical provider is taken with a warning.
Result<IpMatcherPtr> ParseIPRuleSet(const std::string& name, const std::string& label,
                                    const RuleProviderTable& providers);
Result<DomainMatcherPtr> ParseDomainRuleSet(const std::string& name, const std::string& label,
                                            const RuleProviderTable& providers);

namespace detail {
// The text between an item's first and second ":", split at ",".
std::vector<std::string> ReferenceNames(std::string_view item);
std::string Lower(std::string_view s);
}  // namespace detail

}  // namespace tarvok::config
