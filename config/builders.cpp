#include "config/builders.h"

#include "rules/parser.h"

namespace tarvok::config {

SectionBuilders DefaultSectionBuilders() {
  SectionBuilders b;
  b.ParseRule = rules::ParseRuleFunction();
  return b;
}

}  // namespace tarvok::config
