/*
 * Converts between host:port text and a host with a numeric port, on top of the common address
 * helpers.
 */
#include "transport/hysteria/utils/utils.h"

#include "common/net/hostport.h"

namespace tarvok::transport::hysteria::utils {

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text) {
  auto hp = common::net::SplitHostPort(text);
  if (!hp) return lib::runtime::Fail(hp.error());
  auto port = common::net::ParsePort(hp->port);
  // Text that splits cleanly can still fail here, on a port that ParsePort rejects.
  if (!port) return lib::runtime::Fail(port.error());
  return std::pair{std::move(hp->host), *port};
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  return common::net::JoinHostPort(host, std::to_string(port));
}

}  // namespace tarvok::transport::hysteria::utils
