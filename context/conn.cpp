/*
 * Builds the per-connection context: a new UUID, the caller's metadata and the buffered stream.
 */
#include "context/conn.h"

namespace tarvok::context {

ConnContext::ConnContext(std::shared_ptr<common::net::Conn> conn,
                         std::shared_ptr<constant::Metadata> m)
    : id_(common::utils::NewUUIDV4()),
      metadata_(std::move(m)),
      conn_(common::net::NewBufferedConn(std::move(conn))) {}

std::shared_ptr<ConnContext> NewConnContext(std::shared_ptr<common::net::Conn> conn,
                                            std::shared_ptr<constant::Metadata> m) {
  return std::make_shared<ConnContext>(std::move(conn), std::move(m));
}

}  // namespace tarvok::context
