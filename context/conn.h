// An accepted stream with its identity while the dispatcher handles it.
#pragma once

#include <memory>
#include <string>

#include "common/net/bufio.h"
#include "common/utils/uuid.h"
#include "constant/dispatch.h"
#include "constant/metadata.h"

namespace tarvok::context {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(std::shared_ptr<common::net::Conn> conn, std::shared_ptr<constant::Metadata> m);

  std::shared_ptr<common::net::BufferedConn> Conn() const override { return conn_; }
  common::utils::UUID ID() const override { return id_; }
  std::shared_ptr<constant::Metadata> Metadata() const override { return metadata_; }

 private:
  common::utils::UUID id_;
  std::shared_ptr<constant::Metadata> metadata_;
  std::shared_ptr<common::net::BufferedConn> conn_;
};

// conn is wrapped as a BufferedConn unless it already is one.
std::shared_ptr<ConnContext> NewConnContext(std::shared_ptr<common::net::Conn> conn,
                                            std::shared_ptr<constant::Metadata> m);

}  // namespace tarvok::context
