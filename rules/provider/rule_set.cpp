/*
 * Answers a RULE-SET rule by passing the record to the provider that currently has the rule's
 * name. Match, MatchDomain and MatchIp all go through MatchProvider, which adjusts the record and
 * the helper first; a missing tunnel, table or provider means no match.
 */
#include "rules/provider/rule_set.h"

#include "constant/metadata.h"
#include "constant/provider/interface.h"

namespace tarvok::rules::provider {

bool RuleSet::MatchProvider(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  // The local shared pointers keep the tunnel and table alive during the match, even if a reload
  // replaces them meanwhile.
  auto tunnel = constant::provider::ProviderTunnel();
  if (!tunnel) return false;
  auto table = tunnel->RuleProviders();
  if (!table) return false;
  auto it = table->find(provider_);
  if (it == table->end() || !it->second) return false;
  const auto& p = it->second;

  if (is_src_) {
    // The swap is undone on every way out, so the record the dispatcher
    // goes on with is the one it passed in.
    struct Unswap {
      constant::Metadata& m;
      ~Unswap() { m.SwapSrcDst(); }
    };
    m.SwapSrcDst();
    Unswap unswap{m};
    // A null resolver makes an ipcidr provider skip resolving; process look-ups stay available.
    constant::RuleMatchHelper no_resolve{nullptr, helper.FindProcess};
    return p->Match(m, no_resolve);
  }
  if (no_resolve_ip_) {
    constant::RuleMatchHelper no_resolve{nullptr, helper.FindProcess};
    return p->Match(m, no_resolve);
  }
  return p->Match(m, helper);
}

constant::RuleMatch RuleSet::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  if (MatchProvider(m, helper)) return rules::common::Matched(adapter_);
  return {};
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  constant::Metadata m;
  m.Host = std::string(domain);
  return MatchProvider(m, {});
}

bool RuleSet::MatchIp(const lib::netip::Addr& addr) const {
  constant::Metadata m;
  m.DstIP = addr.Unmap();
  return MatchProvider(m, {});
}

std::shared_ptr<RuleSet> NewRuleSet(std::string provider, std::string adapter, bool is_src,
                                    bool no_resolve_ip) {
  return std::make_shared<RuleSet>(std::move(provider), std::move(adapter), is_src, no_resolve_ip);
}

}  // namespace tarvok::rules::provider
