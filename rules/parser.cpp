/*
 * Turns a keyword, payload, target and parameter list into one rule object. ParseRule runs down a
 * chain of exact string comparisons and returns from the first that fits, so each call builds at
 * most one rule directly. Constructors that can fail go through Up, which brings their differing
 * pointer types to RulePtr; the others are wrapped in place. The logic rules and SUB-RULE are
 * handed ParseRule as a function value, which lets them build the rules written inside their
 * payload.
 */
#include "rules/parser.h"

#include <fmt/format.h>

#include "rules/common/domain.h"
#include "rules/common/geo.h"
#include "rules/common/ip.h"
#include "rules/common/inbound.h"
#include "rules/common/port.h"
#include "rules/common/process.h"
#include "rules/logic/logic.h"
#include "rules/common/payload.h"
#include "rules/provider/rule_set.h"

namespace tarvok::rules {
namespace {

// The pointer is moved out of a good result, so its reference count is not touched; an error is
// passed on with its text unchanged.
template <typename T>
Result<RulePtr> Up(Result<std::shared_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return RulePtr(std::move(*r));
}

}  // namespace

ParseRuleFunc ParseRuleFunction() { return &ParseRule; }

Result<RulePtr> ParseRule(std::string_view type, std::string_view payload,
                          std::string_view target, const std::vector<std::string>& params,
                          std::shared_ptr<const SubRuleTable> sub_rules) {
  // This check comes before the keyword is looked at, so an unknown keyword with an empty payload,
  // say FOO, is reported as missing parameters and not as unsupported.
  if (type != "MATCH" && payload.empty()) {
    return Fail(fmt::format("missing subsequent parameters: {}", type));
  }
  using constant::RuleType;
  if (type == "DOMAIN") return RulePtr(common::NewDomain(payload, target));
  if (type == "DOMAIN-SUFFIX") return RulePtr(common::NewDomainSuffix(payload, target));
  if (type == "DOMAIN-KEYWORD") return RulePtr(common::NewDomainKeyword(payload, target));
  if (type == "DOMAIN-REGEX") return Up(common::NewDomainRegex(payload, target));
  if (type == "DOMAIN-WILDCARD") return RulePtr(common::NewDomainWildcard(payload, target));
  if (type == "GEOSITE") return Up(common::NewGEOSITE(payload, target));
  // A SRC- keyword forces both flags on and params is not read: the source address is already
  // known, so there is nothing to resolve. With other keywords the flags come from params.
  const bool src = type.starts_with("SRC-");
  const auto flags = src ? common::RuleParams{true, true} : common::ParseParams(params);
  if (type == "GEOIP" || type == "SRC-GEOIP") {
    return Up(common::NewGEOIP(payload, target, flags.is_source_ip, flags.no_resolve_ip));
  }
  if (type == "IP-ASN" || type == "SRC-IP-ASN") {
    return Up(common::NewIPASN(payload, target, flags.is_source_ip, flags.no_resolve_ip));
  }
  // The keyword is not handed on, so IP-CIDR and IP-CIDR6 build the same rule from the same
  // payload and params.
  if (type == "IP-CIDR" || type == "IP-CIDR6" || type == "SRC-IP-CIDR") {
    return Up(common::NewIPCIDR(payload, target,
                                {common::WithIPCIDRSourceIP(flags.is_source_ip),
                                 common::WithIPCIDRNoResolve(flags.no_resolve_ip)}));
  }
  if (type == "IP-SUFFIX" || type == "SRC-IP-SUFFIX") {
    return Up(common::NewIPSuffix(payload, target, flags.is_source_ip, flags.no_resolve_ip));
  }
  if (type == "SRC-PORT") return Up(common::NewPort(payload, target, RuleType::kSrcPort));
  if (type == "DST-PORT") return Up(common::NewPort(payload, target, RuleType::kDstPort));
  if (type == "IN-PORT") return Up(common::NewPort(payload, target, RuleType::kInPort));
  if (type == "DSCP") return Up(common::NewDSCP(payload, target));
  if (type == "IN-NAME") return Up(common::NewInName(payload, target));
  if (type == "IN-TYPE") return Up(common::NewInType(payload, target));
  if (type == "IN-USER") return Up(common::NewInUser(payload, target));
  if (type == "NETWORK") return Up(common::NewNetworkType(payload, target));
  // In these four calls the first flag chooses the process name (true) or path (false), the second
  // a regular expression (true) or plain text (false).
  if (type == "PROCESS-NAME") return Up(common::NewProcess(payload, target, true, false));
  if (type == "PROCESS-PATH") return Up(common::NewProcess(payload, target, false, false));
  if (type == "PROCESS-NAME-REGEX") return Up(common::NewProcess(payload, target, true, true));
  if (type == "PROCESS-PATH-REGEX") return Up(common::NewProcess(payload, target, false, true));
  if (type == "UID") return common::NewUid(payload, target);
  if (type == "MATCH") return RulePtr(common::NewMatch(target));
  if (type == "RULE-SET") {
    const auto flags = common::ParseParams(params);
    return RulePtr(provider::NewRuleSet(std::string(payload), std::string(target),
                                        flags.is_source_ip, flags.no_resolve_ip));
  }
  if (type == "SUB-RULE") {
    // sub_rules can be moved because this branch returns and nothing reads it afterwards.
    return Up(logic::NewSubRule(payload, target, std::move(sub_rules), ParseRuleFunction()));
  }
  if (type == "AND") return Up(logic::NewAND(payload, target, ParseRuleFunction()));
  if (type == "OR") return Up(logic::NewOR(payload, target, ParseRuleFunction()));
  if (type == "NOT") return Up(logic::NewNOT(payload, target, ParseRuleFunction()));
  return Fail(fmt::format("unsupported rule type: {}", type));
}

}  // namespace tarvok::rules
