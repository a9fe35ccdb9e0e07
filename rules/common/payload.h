// How one rule line ("DOMAIN-SUFFIX,example.com,Proxy,no-resolve") is cut
// into its type, payload, target and parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvok::rules::common {

struct RulePayload {
  // Upper-cased: "DOMAIN-SUFFIX".
  std::string type;
  // As written (letter case kept), trimmed of spaces.
  std::string payload;
  // The outbound, group or sub-rule set; "" for lines without one.
  std::string target;
  std::vector<std::string> params;

  friend bool operator==(const RulePayload&, const RulePayload&) = default;
};

// Cuts line at every ",", trimming spaces (only ' ', not tabs) around each
// piece. with_target is true for lines of a rules list (each names its
// target) and false for nested rules and rule-set lines. The payload of the
// types that may hold commas themselves (AND, OR, NOT, SUB-RULE,
// DOMAIN-REGEX, PROCESS-NAME-REGEX, PROCESS-PATH-REGEX) is every piece up to
// the target (or to the end) joined again, and they take no parameters.
// MATCH takes its second piece as the target whatever with_target says.
RulePayload ParseRulePayload(std::string_view line, bool with_target);

struct RuleParams {
  // Match the source address instead of the destination.
  bool is_source_ip = false;
  // Never ask for the destination to be resolved.
  bool no_resolve_ip = false;
};

// "src" sets both flags, "no-resolve" the second; compared exactly, other
// parameters are ignored.
RuleParams ParseParams(const std::vector<std::string>& params);

}  // namespace tarvok::rules::common
