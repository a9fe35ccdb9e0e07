// RULE-SET: matches when the named rule provider does. The provider is looked
// up by name at every match in the dispatcher's current provider table, so
// the rule follows reloads of the configuration's providers.
//
// With "src" the connection's source and destination are exchanged for the
// provider's match (an "ipcidr" provider then tests the source address) and
// nothing is resolved; with "no-resolve" the destination is never resolved
// for it. The DNS settings use the same rule as a domain or address matcher.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "constant/matcher.h"
#include "rules/common/base.h"

namespace tarvok::rules::provider {

class RuleSet final : public constant::Rule,
                      public constant::DomainMatcher,
                      public constant::IpMatcher {
 public:
  RuleSet(std::string provider, std::string adapter, bool is_src, bool no_resolve_ip)
      : provider_(std::move(provider)),
        adapter_(std::move(adapter)),
        is_src_(is_src),
        no_resolve_ip_(no_resolve_ip) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return provider_; }
  std::vector<std::string> ProviderNames() const override { return {provider_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kRuleSet; }

  // Asks the provider about a record holding only the name (or address).
  bool MatchDomain(std::string_view domain) const override;
  bool MatchIp(const lib::netip::Addr& addr) const override;

 private:
  bool MatchProvider(constant::Metadata& m, const constant::RuleMatchHelper& helper) const;

  const std::string provider_;
  const std::string adapter_;
  const bool is_src_;
  const bool no_resolve_ip_;
};

// Never fails: a provider missing now is simply not matched.
std::shared_ptr<RuleSet> NewRuleSet(std::string provider, std::string adapter, bool is_src,
                                    bool no_resolve_ip);

}  // namespace tarvok::rules::provider
