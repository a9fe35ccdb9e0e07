/*
 * Re-creates the REST controller from a configuration and then hands the configuration to the
 * executor. The controller's settings come from the controller section, the TLS section and the
 * general log level, which decides the debug flag.
 */
#include "hub/hub.h"

#include "constant/path.h"
#include "hub/executor/executor.h"
#include "hub/route/server.h"
#include "log/log.h"

namespace tarvok::hub {

void ApplyRoute(const config::Config& cfg) {
  const auto& c = cfg.Controller;
  if (!c.ExternalUI.empty()) route::SetUIPath(constant::EnginePath().Resolve(c.ExternalUI));
  route::Config rc;
  rc.Addr = c.ExternalController;
  rc.TLSAddr = c.ExternalControllerTLS;
  rc.UnixAddr = c.ExternalControllerUnix;
  rc.PipeAddr = c.ExternalControllerPipe;
  rc.Secret = c.Secret;
  rc.Certificate = cfg.TLS.Certificate;
  rc.PrivateKey = cfg.TLS.PrivateKey;
  rc.ClientAuthType = cfg.TLS.ClientAuthType;
  rc.ClientAuthCert = cfg.TLS.ClientAuthCert;
  rc.EchKey = cfg.TLS.EchKey;
  rc.DohServer = c.ExternalDohServer;
  rc.IsDebug = cfg.General.LogLevel == log::LogLevel::kDebug;
  rc.Cors.AllowOrigins = c.Cors.AllowOrigins;
  rc.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  route::ReCreateServer(rc);
}

void ApplyConfig(std::shared_ptr<config::Config> cfg) {
  // Checked before both steps, since ApplyRoute takes a reference and the pointer is dereferenced
  // for it.
  if (!cfg) return;
  ApplyRoute(*cfg);
  executor::ApplyConfig(std::move(cfg));
}

}  // namespace tarvok::hub
