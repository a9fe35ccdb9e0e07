/*
 * Maps the provider enumerations to text and back through fixed arrays in which a value is its own
 * index. Display names and accepted spellings sit in separate tables, so the output of String,
 * such as "Domain", does not parse back. Failed parses return an error that quotes the input.
 */
#include "constant/provider/provider.h"

#include <array>

namespace tarvok::constant::provider {
namespace {

using detail::IndexOf;
using detail::TextOf;
using sv = std::string_view;

// In each table the order must follow the enumerators in the header, because positions are cast to
// and from values unchecked.
constexpr std::array<sv, 2> kProviderText = {"Proxy", "Rule"};
constexpr std::array<sv, 4> kVehicleText = {"File", "HTTP", "Compatible", "Inline"};
constexpr std::array<sv, 3> kBehaviorText = {"Domain", "IPCIDR", "Classical"};
constexpr std::array<sv, 3> kBehaviorParse = {"domain", "ipcidr", "classical"};
constexpr std::array<sv, 3> kFormatText = {"YamlRule", "TextRule", "QvxRule"};
constexpr std::array<sv, 3> kFormatParse = {"yaml", "text", "qvx"};

}  // namespace

std::string_view String(ProviderType t) { return TextOf(kProviderText, t, "Unknown"); }

std::string_view String(VehicleType t) { return TextOf(kVehicleText, t, "Unknown"); }

std::string_view String(RuleBehavior b) { return TextOf(kBehaviorText, b, "Unknown"); }

uint8_t Byte(RuleBehavior b) {
  auto v = static_cast<intptr_t>(b);
  // The range check comes before narrowing: 256 cast straight to uint8_t would become 0, the byte
  // of kDomain.
  if (v < 0 || v >= static_cast<intptr_t>(kBehaviorText.size())) return 255;
  return static_cast<uint8_t>(v);
}

Result<RuleBehavior> ParseBehavior(std::string_view text) {
  auto i = IndexOf(kBehaviorParse, text);
  if (i < 0) return Fail(fmt::format("unsupported behavior type: {}", text));
  return static_cast<RuleBehavior>(i);
}

std::string_view String(RuleFormat f) { return TextOf(kFormatText, f, "Unknown"); }

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  // Handled before the lookup, since "" is not in kFormatParse and would fail there.
  if (text.empty()) return RuleFormat::kYamlRule;
  auto i = IndexOf(kFormatParse, text);
  if (i < 0) return Fail(fmt::format("unsupported format type: {}", text));
  return static_cast<RuleFormat>(i);
}

}  // namespace tarvok::constant::provider
