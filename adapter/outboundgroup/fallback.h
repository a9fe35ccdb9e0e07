// The "fallback" group: traffic goes through the first member, in list
// order, that is alive for the group's test URL. A fixed member holds while
// it is alive and is dropped the first time it is found dead.
#pragma once

#include <memory>
#include <string>

#include "adapter/outboundgroup/choice.h"

namespace tarvok::adapter::outboundgroup {

class Fallback final : public ChoiceGroup {
 public:
  Fallback(const GroupCommonOption& option, std::vector<ProviderPtr> providers);

  // A dead member is tested once (5 s at most) before the call returns; the
  // fix is set whatever the test gives.
  boost::asio::awaitable<Status> Set(std::string name) override;

 protected:
  // The fixed member while it is alive, else the first alive member (after
  // a dead fix, which every choice drops), else the first member. Dial
  // failures start the base's health check; UDP failures are not counted.
  ProxyPtr Pick(bool touch) const override;
  bool CountsFailures() const override { return true; }
};

std::shared_ptr<Fallback> NewFallback(const GroupCommonOption& option,
                                      std::vector<ProviderPtr> providers);

}  // namespace tarvok::adapter::outboundgroup
