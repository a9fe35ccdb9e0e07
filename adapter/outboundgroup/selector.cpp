/*
 * Resolves a select group to one member by looking up the chosen name in the current list at each
 * pick, so a choice may name a member that joins later.
 */
#include "adapter/outboundgroup/selector.h"

#include <boost/json/object.hpp>

#include "constant/health_check_url.h"

namespace tarvok::adapter::outboundgroup {

Selector::Selector(const GroupCommonOption& option, std::vector<ProviderPtr> providers)
    : ChoiceGroup(option, constant::AdapterType::kSelector, std::move(providers), "COMPATIBLE") {}

std::shared_ptr<Selector> NewSelector(const GroupCommonOption& option,
                                      std::vector<ProviderPtr> providers) {
  return std::make_shared<Selector>(option, std::move(providers));
}

ProxyPtr Selector::Pick(bool touch) const {
  auto members = GetProxies(touch);
  const std::string fixed = Fixed();
  // Among members with the same name, the first in list order wins.
  for (const auto& p : *members) {
    if (p->Name() == fixed) return p;
  }
  // Relies on the list holding at least one member.
  return members->front();
}

Result<boost::json::object> Selector::ToJSON() const {
  auto o = CommonJSON();
  if (!o) return o;
  (*o)["testUrl"] = TestURL() == constant::DefaultTestURL() ? std::string() : TestURL();
  return o;
}

}  // namespace tarvok::adapter::outboundgroup
