// Rules that combine rules: AND (all nested rules match), OR (any does), NOT
// (its one nested rule does not), and SUB-RULE (a condition, then the first
// matching rule of a named sub-rule set decides the target).
//
// Nested rules are written in brackets: AND,((DOMAIN,a.com),(NETWORK,udp)),X.
// Brackets inside a nested rule (an expression's groups, a nested logic rule)
// are left to that rule; the brackets must balance over the whole payload.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rules/common/base.h"

namespace tarvok::rules::logic {

using common::ParseRuleFunc;
using common::RulePtr;
using common::SubRuleTable;

class Logic final : public constant::Rule {
 public:
  // For the constructors below only.
  Logic(constant::RuleType type, std::string_view payload, std::string_view adapter,
        std::vector<RulePtr> rules, std::shared_ptr<const SubRuleTable> sub_rules);

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m,
                            const constant::RuleMatchHelper& helper) const override;
  // AND: "((Domain,a.com) && (DomainKeyword,b))", OR the same with " || ",
  // NOT "(!(Domain,a.com))"; SUB-RULE: the payload as given. Rendered once.
  std::string Payload() const override;
  // The provider names of every nested rule, in order.
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return rule_type_; }

  const std::vector<RulePtr>& Rules() const { return rules_; }

 private:
  // depth counts the sub-rule sets entered on the way here, so that sets
  // that refer to each other in a circle end instead of recursing forever.
  constant::RuleMatch MatchAt(constant::Metadata& m, const constant::RuleMatchHelper& helper,
                              int depth) const;
  constant::RuleMatch MatchSubRules(constant::Metadata& m,
                                    const constant::RuleMatchHelper& helper, int depth) const;

  constant::RuleType rule_type_;
  std::string adapter_;
  std::vector<RulePtr> rules_;
  // Held weakly: the table holds the SUB-RULE rules that refer to it.
  std::weak_ptr<const SubRuleTable> sub_rules_;
  mutable std::once_flag payload_once_;
  mutable std::string payload_;
};

// Logic rules (AND, OR, NOT, SUB-RULE) nested inside each other at most;
// a deeper rule fails to parse with "logic rule nested more than 64 levels
// deep".
inline constexpr int kMaxLogicDepth = 64;

// Sub-rule sets entered within one match before the walk gives up (a
// circle of sets, which the configuration parser should have refused).
inline constexpr int kMaxSubRuleDepth = 32;

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter,
                                      ParseRuleFunc parse);
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter,
                                     ParseRuleFunc parse);
// Fails with "not rule must contain one rule" unless exactly one nested rule.
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter,
                                      ParseRuleFunc parse);
// payload is the condition, one bracketed rule ("(DOMAIN,a.com)"), and
// sub_rule_name the set to enter; fails with "Sub-Rule rule must contain one
// rule" unless exactly one condition. The rule holds sub_rules weakly: the
// caller keeps the table alive for as long as rules built from it are
// matched (a table whose last holder is gone makes the rule match nothing).
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload,
                                          std::string_view sub_rule_name,
                                          std::shared_ptr<const SubRuleTable> sub_rules,
                                          ParseRuleFunc parse);

namespace detail {

// One bracket pair: byte offsets of "(" and its ")", and its position in
// opening order.
struct Range {
  size_t start = 0;
  size_t end = 0;
  size_t index = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Every bracket pair of payload in opening order; fails with "missing '('"
// or "format error is missing )".
Result<std::vector<Range>> FormatRanges(std::string_view payload);

// The texts of the top-level nested rules (between their brackets, not
// trimmed); fails with "payload format error" when payload has no "(" with
// a ")" after it on the same line, or with the errors of FormatRanges. A pair around the whole payload is skipped, unless it is the
// only pair at its level: then it is the one nested rule
// (single_pair_is_rule; SUB-RULE adds that pair itself and does not want it).
Result<std::vector<std::string_view>> SubRuleTexts(std::string_view payload,
                                                   bool single_pair_is_rule);

}  // namespace detail

}  // namespace tarvok::rules::logic
