#include "config/builders.h"

#include "adapter/provider/healthcheck.h"
#include "adapter/provider/provider.h"
#include "listener/inbound/parser.h"
#include "rules/parser.h"

namespace tarvok::config {

SectionBuilders DefaultSectionBuilders() {
  SectionBuilders b;
  b.ParseRule = rules::ParseRuleFunction();
  b.ParseListener = &listener::inbound::ParseListener;
  b.NewDefaultProvider = [](std::vector<std::shared_ptr<constant::Proxy>> members)
      -> Result<std::shared_ptr<constant::provider::ProxyProvider>> {
    namespace provider = adapter::provider;
    // No URL and no interval: tested only when a group asks, lazily.
    auto hc = provider::NewHealthCheck(members, "", 5000, 0, true, {});
    auto made = provider::NewCompatibleProvider("default", std::move(members), std::move(hc));
    if (!made) return Fail(made.error());
    return std::shared_ptr<constant::provider::ProxyProvider>(std::move(*made));
  };
  return b;
}

}  // namespace tarvok::config
