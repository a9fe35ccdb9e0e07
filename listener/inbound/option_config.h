// The option record of a named inbound as the listener manager compares it:
// an unchanged record keeps the running inbound.
#pragma once

#include <string>
#include <string_view>

#include "constant/dispatch.h"

namespace tarvok::listener::inbound {

// Equal compares the records field by field through the operator== of their
// field tables (nested records, lists element by element, map entries
// included), never through a serialised text, which a failed serialisation
// would leave empty on both sides. The kind counts too: SOCKS and mixed
// share one record, and a SOCKS port turned into a mixed one must restart.
template <typename Option>
class OptionConfig final : public constant::InboundConfig {
 public:
  // kind: the entry's "type" keyword; a static text.
  OptionConfig(std::string_view kind, Option option) : kind_(kind), option_(std::move(option)) {}
  bool Equal(const constant::InboundConfig& other) const override {
    const auto* o = dynamic_cast<const OptionConfig*>(&other);
    return o && o->kind_ == kind_ && o->option_ == option_;
  }
  std::string Name() const override { return option_.NameStr; }
  const Option& option() const { return option_; }

 private:
  std::string_view kind_;
  Option option_;
};

}  // namespace tarvok::listener::inbound
