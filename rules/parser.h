// Builds one rule from a rule line already cut by ParseRulePayload. The one
// place that knows which keyword makes which rule kind.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rules/common/base.h"

namespace tarvok::rules {

using common::ParseRuleFunc;
using common::RulePtr;
using common::SubRuleTable;

// type is compared exactly (callers upper-case it first). Fails with
// "missing subsequent parameters: <type>" for an empty payload (except
// MATCH), "unsupported rule type: <type>" for an unknown keyword, or the
// error of the rule's constructor unchanged. sub_rules is used by SUB-RULE
// only and may be null. Pure: safe from any task.
Result<RulePtr> ParseRule(std::string_view type, std::string_view payload,
                          std::string_view target, const std::vector<std::string>& params,
                          std::shared_ptr<const SubRuleTable> sub_rules);

// ParseRule as a function value, for the logic rules and rule sets.
ParseRuleFunc ParseRuleFunction();

}  // namespace tarvok::rules
