// The section checks that tie proxies, groups, rules and sub-rules of a raw
// configuration together: outbound names with the group build order, rule
// targets, rule-set references and sub-rule hand-overs. Building the proxies,
// groups and rules themselves is the job of their own parsers, passed in
// where a check needs a built rule.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/structure/record.h"
#include "config/raw_config.h"
#include "constant/routing.h"

namespace tarvok::config {

using RulePtr = std::shared_ptr<const constant::Rule>;
using SubRuleTable = std::map<std::string, std::vector<RulePtr>>;

// Builds one rule from its cut parts (type in upper case, payload, target,
// extra parameters) with the sub-rules table at hand; the rules layer's
// parser in production.
using RuleBuilder = std::function<Result<RulePtr>(
    const std::string& type, const std::string& payload, const std::string& target,
    const std::vector<std::string>& params, const SubRuleTable& sub_rules)>;

// The outbound side of a configuration by name.
struct OutboundNames {
  // Every name of the proxies table: the five built-in outbounds, the
  // configured proxies, the groups and GLOBAL.
  std::set<std::string> Proxies;
  // The default provider's order: DIRECT, REJECT, proxies in file order,
  // groups in file order.
  std::vector<std::string> ProxyNameList;
  // The group mappings in build order: each after the groups it lists.
  std::vector<boost::json::object> Groups;
  // Configured provider names and "default".
  std::set<std::string> Providers;
  // Whether a group is named exactly "GLOBAL"; else a select group GLOBAL over
  // the default provider is made.
  bool HasGlobalGroup = false;
};

// The name checks of the proxies, groups and providers sections:
//   "proxy %d: %w" (an entry without a text name),
//   "proxy %s is the duplicate name", "proxy group %d: missing name",
//   the group-order errors of ProxyGroupsDagSort,
//   "can not defined a provider called `default`",
//   "proxy group %s: the duplicate name".
Result<OutboundNames> ParseOutboundNames(const RawConfig& raw);

// The common options of a group, as far as its build order needs them.
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;
  int64_t TestTimeout = 0;
  int64_t MaxFailedTimes = 0;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus = "*";
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
  std::string Interface;
  int64_t RoutingMark = 0;
};
TARVOK_RECORD(GroupCommonOption,
              (Name, "name"),
              (Type, "type"),
              (Proxies, "proxies,omitempty"),
              (Use, "use,omitempty"),
              (URL, "url,omitempty"),
              (Interval, "interval,omitempty"),
              (TestTimeout, "timeout,omitempty"),
              (MaxFailedTimes, "max-failed-times,omitempty"),
              (Lazy, "lazy,omitempty"),
              (DisableUDP, "disable-udp,omitempty"),
              (Filter, "filter,omitempty"),
              (ExcludeFilter, "exclude-filter,omitempty"),
              (ExcludeType, "exclude-type,omitempty"),
              (ExpectedStatus, "expected-status,omitempty"),
              (IncludeAll, "include-all,omitempty"),
              (IncludeAllProxies, "include-all-proxies,omitempty"),
              (IncludeAllProviders, "include-all-providers,omitempty"),
              (Hidden, "hidden,omitempty"),
              (Icon, "icon,omitempty"),
              (Interface, "interface-name,omitempty"),
              (RoutingMark, "routing-mark,omitempty"))

// The parts of a rule line: the line cut at every ",", each piece trimmed of
// spaces, the type upper-cased. MATCH takes the second piece as target; AND,
// OR, NOT, SUB-RULE and the three REGEX kinds take the last piece as target
// and the pieces between, joined by ",", as payload; every other type takes
// payload, target and then parameters. Target is empty when there is none.
struct RuleParts {
  std::string Type;
  std::string Payload;
  std::string Target;
  std::vector<std::string> Params;
};
RuleParts SplitRuleLine(std::string_view line);

namespace detail {

// Reorders groups in place so that every group stands after the groups its
// proxies list names. Fails with "ProxyGroup %s: %s" (an entry whose common
// options do not decode), "ProxyGroup %s: duplicate group name", or, when
// groups name each other in a loop, "loop is detected in ProxyGroup, please
// check following ProxyGroups: [A B]" listing the groups on or between
// loops, not those that only lead into one.
Status ProxyGroupsDagSort(std::vector<boost::json::object>& groups);

// Checks and builds the rule lines of one list; label is "rules" or
// "sub-rules[name]". Errors: "%s[%d] [%s] error: format invalid",
// "... error: proxy [%s] not found", "... error: sub-rule [%s] not found",
// "... error: %s" (the builder's error text), "... error: rule set [%s] not
// found".
Result<std::vector<RulePtr>> ParseRules(const std::vector<std::string>& lines,
                                        const std::set<std::string>& proxies,
                                        const std::set<std::string>& rule_providers,
                                        const SubRuleTable& sub_rules, std::string_view label,
                                        const RuleBuilder& build);

// Walks the SUB-RULE hand-overs from name depth first. Errors:
// "sub-rule[%d:%s] error: [%s] not found", "sub-rule error: circular
// references [a->b->a]".
Status VerifySubRuleCircularReferences(const std::string& name, const SubRuleTable& table,
                                       std::vector<std::string> path);

}  // namespace detail

// Every sub-rule list built and its hand-overs checked: "sub-rule name is
// empty", the rule errors of ParseRules, the walk errors above.
Result<SubRuleTable> ParseSubRules(const RawConfig& raw, const std::set<std::string>& proxies,
                                   const std::set<std::string>& rule_providers,
                                   const RuleBuilder& build);

// The top-level rules, label "rules".
Result<std::vector<RulePtr>> ParseTopRules(const RawConfig& raw,
                                           const std::set<std::string>& proxies,
                                           const std::set<std::string>& rule_providers,
                                           const SubRuleTable& sub_rules,
                                           const RuleBuilder& build);

}  // namespace tarvok::config
