/*
 * Checks the text tables of the provider enumerations in both directions. One template walks each
 * display table and probes just past both ends, while the parse tests run accepted spellings and
 * then near misses, comparing whole error messages. A reordered table entry or a changed message
 * therefore fails here.
 */
#include "constant/provider/provider.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvok::constant::provider {
namespace {

// E cannot be deduced from the argument, so callers name it. texts must list every name in
// enumerator order, as the index becomes the value.
template <typename E>
void ExpectTexts(const std::vector<std::string>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(String(static_cast<E>(i)), texts[i]) << "value " << i;
  }
  // The first value past the table: 2 for ProviderType, 4 for VehicleType.
  EXPECT_EQ(String(static_cast<E>(texts.size())), "Unknown");
  EXPECT_EQ(String(static_cast<E>(-1)), "Unknown");
}

TEST(ProviderEnums, Texts) {
  ExpectTexts<ProviderType>({"Proxy", "Rule"});
  ExpectTexts<VehicleType>({"File", "HTTP", "Compatible", "Inline"});
  ExpectTexts<RuleBehavior>({"Domain", "IPCIDR", "Classical"});
  ExpectTexts<RuleFormat>({"YamlRule", "TextRule", "QvxRule"});
}

TEST(RuleBehavior, ParseAndByte) {
  const std::vector<std::pair<std::string, RuleBehavior>> good = {
      {"domain", RuleBehavior::kDomain},
      {"ipcidr", RuleBehavior::kIPCIDR},
      {"classical", RuleBehavior::kClassical},
  };
  for (const auto& [text, want] : good) {
    auto b = ParseBehavior(text);
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(*b, want);
  }
  // Includes display names, a leading space and a prefix of "classical". The empty string fails
  // here, whereas ParseRuleFormat accepts it.
  for (std::string bad : {"Domain", "IPCIDR", "", " domain", "classic"}) {
    auto b = ParseBehavior(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().Message(), "unsupported behavior type: " + bad);
  }
  EXPECT_EQ(Byte(RuleBehavior::kDomain), 0);
  EXPECT_EQ(Byte(RuleBehavior::kIPCIDR), 1);
  EXPECT_EQ(Byte(RuleBehavior::kClassical), 2);
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(5)), 255);
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(-1)), 255);
}

TEST(RuleFormat, Parse) {
  const std::vector<std::pair<std::string, RuleFormat>> good = {
      {"", RuleFormat::kYamlRule},
      {"yaml", RuleFormat::kYamlRule},
      {"text", RuleFormat::kTextRule},
      {"qvx", RuleFormat::kQvxRule},
  };
  for (const auto& [text, want] : good) {
    auto f = ParseRuleFormat(text);
    ASSERT_TRUE(f) << text;
    EXPECT_EQ(*f, want);
  }
  // A single space is not empty, so it gets no default and fails.
  for (std::string bad : {"YAML", "Text", " ", "mrs"}) {
    auto f = ParseRuleFormat(bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(f.error().Message(), "unsupported format type: " + bad);
  }
}

}  // namespace
}  // namespace tarvok::constant::provider
