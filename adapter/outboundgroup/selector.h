// The "select" group: traffic goes through the one member the user chose.
#pragma once

#include <memory>
#include <string>

#include "adapter/outboundgroup/choice.h"

namespace tarvok::adapter::outboundgroup {

class Selector final : public ChoiceGroup {
 public:
  Selector(const GroupCommonOption& option, std::vector<ProviderPtr> providers);

  // {"all","hidden","icon","now","testUrl","type"} over the base's keys;
  // "testUrl" is "" when it is the default test URL.
  Result<boost::json::object> ToJSON() const override;

 protected:
  // The member named by the choice, else the first member. Dials are not
  // counted.
  ProxyPtr Pick(bool touch) const override;
};

std::shared_ptr<Selector> NewSelector(const GroupCommonOption& option,
                                      std::vector<ProviderPtr> providers);

}  // namespace tarvok::adapter::outboundgroup
