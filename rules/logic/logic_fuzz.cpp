// Logic rule payloads ("((DOMAIN,a.com),(NOT,((DOMAIN-SUFFIX,b))))"): any
// text must parse or be refused, never crash. Leaf rules come from a small
// parser of our own (the full rule parser lives above this module); the
// nesting, the brackets and the splitting are what is exercised. The first
// byte picks AND, OR or NOT.
#include <cstdint>
#include <string_view>

#include "rules/common/domain.h"
#include "rules/logic/logic.h"

namespace {

namespace rl = tarvok::rules::logic;
namespace rc = tarvok::rules::common;

tarvok::Result<rc::RulePtr> ParseLeaf(std::string_view type, std::string_view payload,
                                      std::string_view target, const std::vector<std::string>&,
                                      std::shared_ptr<const rc::SubRuleTable>) {
  if (type == "AND") return rl::NewAND(payload, target, ParseLeaf);
  if (type == "OR") return rl::NewOR(payload, target, ParseLeaf);
  if (type == "NOT") return rl::NewNOT(payload, target, ParseLeaf);
  if (type == "DOMAIN") return rc::RulePtr(rc::NewDomain(payload, target));
  if (type == "DOMAIN-SUFFIX") return rc::RulePtr(rc::NewDomainSuffix(payload, target));
  return tarvok::Fail("unsupported rule type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  tarvok::Result<std::shared_ptr<rl::Logic>> rule = tarvok::Fail("none");
  switch (data[0] % 3) {
    case 0: rule = rl::NewAND(payload, "DIRECT", ParseLeaf); break;
    case 1: rule = rl::NewOR(payload, "DIRECT", ParseLeaf); break;
    default: rule = rl::NewNOT(payload, "DIRECT", ParseLeaf); break;
  }
  if (rule) (void)(*rule)->Payload();
  return 0;
}
