// What every basic rule shares: the Rule implementation of ProviderNames, and
// the function type through which nested rules are parsed without depending
// on the parser itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "constant/routing.h"
#include "constant/metadata.h"
#include "lib/runtime/error.h"

namespace tarvok::rules::common {

using RulePtr = std::shared_ptr<constant::Rule>;

// Sub-rule set name -> its rules in order. Built by the configuration parser
// before any rule is matched and not changed afterwards.
using SubRuleTable = std::unordered_map<std::string, std::vector<RulePtr>>;

// (rule type, payload, target, parameters, sub-rule table or null) -> rule.
using ParseRuleFunc = std::function<Result<RulePtr>(
    std::string_view type, std::string_view payload, std::string_view target,
    const std::vector<std::string>& params, std::shared_ptr<const SubRuleTable> sub_rules)>;

// Basic rules refer to no rule provider. Rules are immutable after
// construction and matched from many tasks at once.
class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// The result of a match that selects target (copying a name that fits the
// string's inline buffer does not allocate).
inline constant::RuleMatch Matched(const std::string& target) {
  return constant::RuleMatch{true, target};
}

}  // namespace tarvok::rules::common
