#include "transport/vless/hooks.h"

namespace tarvok::transport::vless {

Result<std::shared_ptr<common::net::Conn>> NewVisionConn(std::shared_ptr<common::net::Conn>,
                                                         std::shared_ptr<common::net::Conn>,
                                                         const UUID&) {
  return Fail(Errorf("the {} flow is not supported in this build", kFlowVision));
}

Result<std::shared_ptr<const ClientEncryption>> NewClientEncryption(std::string_view setting) {
  if (setting.empty() || setting == "none") return nullptr;
  return Fail("vless encryption is not supported in this build");
}

Result<std::shared_ptr<ServerDecryption>> NewServerDecryption(std::string_view setting) {
  if (setting.empty()) return nullptr;
  return Fail("vless decryption is not supported in this build");
}

}  // namespace tarvok::transport::vless
