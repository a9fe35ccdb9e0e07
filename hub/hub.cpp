#include "hub/hub.h"

#include "hub/executor/executor.h"
#include "log/log.h"

namespace tarvok::hub {

void ApplyRoute(const config::Config& cfg) {
  const auto& c = cfg.Controller;
  if (!c.ExternalController.empty() || !c.ExternalControllerTLS.empty() ||
      !c.ExternalControllerUnix.empty() || !c.ExternalControllerPipe.empty()) {
    log::Warnln("[API] the REST controller is not available in this build; {} is not served",
                c.ExternalController.empty() ? c.ExternalControllerUnix : c.ExternalController);
  }
}

void ApplyConfig(std::shared_ptr<config::Config> cfg) {
  if (!cfg) return;
  ApplyRoute(*cfg);
  executor::ApplyConfig(std::move(cfg));
}

}  // namespace tarvok::hub
