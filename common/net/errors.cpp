/*
 * Builds the message piece by piece, each optional part bringing its own separator, then wraps the
 * cause under that text.
 */
#include "common/net/errors.h"

namespace tarvok::common::net {

lib::runtime::Error OpError(std::string_view op, std::string_view net, const Address& source,
                            const Address& addr, lib::runtime::Error cause) {
  std::string s(op);
  if (!net.empty()) {
    s += ' ';
    s += net;
  }
  if (source.Valid()) {
    s += ' ';
    s += source.String();
  }
  if (addr.Valid()) {
    s += source.Valid() ? "->" : " ";
    s += addr.String();
  }
  s += ": ";
  // Read here because the next line moves cause away.
  s += cause.Message();
  return lib::runtime::Error::Wrap(std::move(s), std::move(cause));
}

}  // namespace tarvok::common::net
