// The sections of a raw configuration that build the outbound side, the
// named inbounds and the rules: proxies, groups and providers with the group
// build order; listeners; rule providers, sub-rules and rules with the checks
// that tie each rule to a known outbound, sub-rule and rule set. What one
// entry becomes is left to the builders of builders.h; these functions check
// names, order and references around them. Internal to config/: the parse
// order calls them in turn.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "adapter/outboundgroup/option.h"
#include "config/builders.h"
#include "config/raw_config.h"

namespace tarvok::config {

// The common options of a group; the build order reads its name, type,
// members and providers.
using adapter::outboundgroup::GroupCommonOption;

struct ProxiesSection {
  ProxyTable Proxies;
  ProxyProviderTable Providers;
};

// The outbound side: the five built-in outbounds, every configured proxy,
// the configured providers and "default", the groups built in dependency
// order, and GLOBAL (a select group over "default" unless a group is named
// exactly GLOBAL). Errors: "proxy %d: %w", "proxy %s is the duplicate name",
// "proxy group %d: missing name" (file index), the errors of
// ProxyGroupsDagSort, "can not defined a provider called `default`",
// "parse proxy provider %s error: %w", "proxy group[%d]: %w" (index in build
// order), "proxy group %s: the duplicate name", "proxy provider default: %w"
// (the default provider's builder refused), "<what> builder is not
// available" for a builder the section needs and was not given.
Result<ProxiesSection> ParseProxies(const RawConfig& raw, const SectionBuilders& builders);

// Every named inbound, built, not listening. Errors: "listener %d: %w" (file
// index, the parser's error), "listener %s is the duplicate name".
Result<ListenerTable> ParseListeners(const RawConfig& raw, const ListenerParser& parse);

// Installs tunnel (when not null) as the rule-provider layer's view of the
// dispatcher, then builds every rule provider with parse_rule for its rules;
// the provider parser's error is returned unchanged. Providers are built,
// not loaded.
Result<RuleProviderTable> ParseRuleProviders(const RawConfig& raw,
                                             std::shared_ptr<constant::provider::Tunnel> tunnel,
                                             const RuleProviderParser& parse,
                                             const RuleBuilder& parse_rule);

// Every sub-rule list built into one shared table (each name present before
// any list is parsed, so a list may hand over to any other) and its
// hand-overs walked. Errors: "sub-rule name is empty", the errors of
// ParseRules with the label "sub-rules[<name>]", the errors of
// VerifySubRuleCircularReferences.
Result<std::shared_ptr<SubRuleTable>> ParseSubRules(const RawConfig& raw,
                                                    const ProxyTable& proxies,
                                                    const RuleProviderTable& rule_providers,
                                                    const RuleBuilder& parse_rule);

// The rules of one list, in order; label is "rules" or "sub-rules[<name>]".
// Errors, each "<label>[<index>] [<line>] error: ...": "format invalid" (no
// target), "proxy [%s] not found", "sub-rule [%s] not found" (a SUB-RULE
// whose target is neither an outbound nor a sub-rule), the rule builder's
// error text, "rule set [%s] not found".
Result<RuleList> ParseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                            const RuleProviderTable& rule_providers,
                            std::shared_ptr<const SubRuleTable> sub_rules, std::string_view label,
                            const RuleBuilder& parse_rule);

namespace detail {

// Reorders groups in place so that every group stands after the groups its
// proxies list names. Fails with "ProxyGroup %s: %s" (an entry whose common
// options do not decode), "ProxyGroup %s: duplicate group name", or, when
// groups name each other in a loop, "loop is detected in ProxyGroup, please
// check following ProxyGroups: [A B]" listing the groups on or between
// loops, not those that only lead into one.
Status ProxyGroupsDagSort(std::vector<boost::json::object>& groups);

// Walks the SUB-RULE hand-overs from name depth first (rules nested in AND,
// OR and NOT are not walked). Errors: "sub-rule[%d:%s] error: [%s] not
// found", "sub-rule error: circular references [a->b->a]".
Status VerifySubRuleCircularReferences(const std::string& name, const SubRuleTable& table,
                                       std::vector<std::string> path);

}  // namespace detail

}  // namespace tarvok::config
