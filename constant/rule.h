// The kind of a routing rule.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "constant/text_table.h"

namespace tarvok::constant {

enum class RuleType : intptr_t {
  kDomain = 0,
  kDomainSuffix,
  kDomainKeyword,
  kDomainRegex,
  kDomainWildcard,
  kGeoSite,
  kGeoIP,
  kSrcGeoIP,
  kIPASN,
  kSrcIPASN,
  kIPCIDR,
  kSrcIPCIDR,
  kIPSuffix,
  kSrcIPSuffix,
  kSrcPort,
  kDstPort,
  kInPort,
  kDSCP,
  kInUser,
  kInName,
  kInType,
  kProcessName,
  kProcessPath,
  kProcessNameRegex,
  kProcessPathRegex,
  kRuleSet,
  kNetwork,
  kUid,
  kSubRules,
  kMatch,
  kAND,
  kOR,
  kNOT,
};

// "Domain", "DomainSuffix", ... "NOT"; "Unknown" outside the table.
std::string_view String(RuleType t);

}  // namespace tarvok::constant

TARVOK_FORMAT_AS_STRING(tarvok::constant::RuleType);
