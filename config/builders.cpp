#include "config/builders.h"

#include "listener/inbound/parser.h"
#include "rules/parser.h"

namespace tarvok::config {

SectionBuilders DefaultSectionBuilders() {
  SectionBuilders b;
  b.ParseRule = rules::ParseRuleFunction();
  b.ParseListener = &listener::inbound::ParseListener;
  return b;
}

}  // namespace tarvok::config
