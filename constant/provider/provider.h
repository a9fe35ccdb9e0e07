// Kinds of providers, the sources of their payloads, and what a rule set
// holds and how it is stored.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "constant/text_table.h"
#include "lib/runtime/error.h"

namespace tarvok::constant::provider {

enum class ProviderType : intptr_t {
  kProxy = 0,
  kRule,
};

// "Proxy", "Rule"; "Unknown" outside the table.
std::string_view String(ProviderType t);

enum class VehicleType : intptr_t {
  kFile = 0,
  kHTTP,
  kCompatible,
  kInline,
};

// "File", "HTTP", "Compatible", "Inline"; "Unknown" outside the table.
std::string_view String(VehicleType t);

enum class RuleBehavior : intptr_t {
  kDomain = 0,
  kIPCIDR,
  kClassical,
};

// "Domain", "IPCIDR", "Classical"; "Unknown" outside the table.
std::string_view String(RuleBehavior b);
// The behaviour byte of the binary rule-set file: the value itself, 255
// outside the table.
uint8_t Byte(RuleBehavior b);
// Exact, case-sensitive "domain", "ipcidr", "classical"; fails with
// "unsupported behavior type: <text>".
Result<RuleBehavior> ParseBehavior(std::string_view text);

enum class RuleFormat : intptr_t {
  kYamlRule = 0,
  kTextRule,
  kQvxRule,
};

// "YamlRule", "TextRule", "QvxRule"; "Unknown" outside the table.
std::string_view String(RuleFormat f);
// "" and "yaml" give kYamlRule, "text" kTextRule, "qvx" kQvxRule (exact,
// case-sensitive); fails with "unsupported format type: <text>".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

}  // namespace tarvok::constant::provider

TARVOK_FORMAT_AS_STRING(tarvok::constant::provider::ProviderType);
TARVOK_FORMAT_AS_STRING(tarvok::constant::provider::VehicleType);
TARVOK_FORMAT_AS_STRING(tarvok::constant::provider::RuleBehavior);
TARVOK_FORMAT_AS_STRING(tarvok::constant::provider::RuleFormat);
