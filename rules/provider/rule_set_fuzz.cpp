// Rule-set files as a provider reads them (downloaded, so any bytes): text,
// YAML or packed, for each behaviour. Every input must load or be refused,
// never crash or hang. The first byte picks the format and the behaviour;
// classical lines are built by a small parser of domain rules (the full rule
// parser lives above this module).
#include <cstdint>
#include <string_view>

#include "rules/common/domain.h"
#include "rules/provider/format.h"

namespace {

namespace rp = tarvok::rules::provider;
namespace rc = tarvok::rules::common;

tarvok::Result<rc::RulePtr> ParseLeaf(std::string_view type, std::string_view payload,
                                      std::string_view target, const std::vector<std::string>&,
                                      std::shared_ptr<const rc::SubRuleTable>) {
  if (type == "DOMAIN") return rc::RulePtr(rc::NewDomain(payload, target));
  if (type == "DOMAIN-SUFFIX") return rc::RulePtr(rc::NewDomainSuffix(payload, target));
  return tarvok::Fail("unsupported rule type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto format = static_cast<tarvok::constant::provider::RuleFormat>(data[0] % 3);
  const auto behavior = static_cast<tarvok::constant::provider::RuleBehavior>((data[0] / 3) % 3);
  // A small limit keeps packed inputs quick; the bound itself is what is tested.
  auto s = rp::ParseRules(bytes, rp::NewStrategy(behavior, ParseLeaf), format, 1 << 20);
  if (s) {
    tarvok::constant::Metadata m;
    m.Host = "a.example.com";
    (void)(*s)->Match(m, {});
  }
  return 0;
}
