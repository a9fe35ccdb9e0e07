// The front of the configuration executor: re-creates the REST controller
// from a configuration, then applies the configuration.
#pragma once

#include <memory>

#include "config/config.h"

namespace tarvok::hub {

// Re-creates the REST controller from cfg's controller and TLS settings
// (and sets the folder served below /ui when cfg names one).
void ApplyRoute(const config::Config& cfg);

// ApplyRoute, then the executor's ApplyConfig.
void ApplyConfig(std::shared_ptr<config::Config> cfg);

}  // namespace tarvok::hub
