// The server side of VLESS: reads a connection's request, finds its user
// by UUID, checks the flow, and hands the stream (behind the reply stream
// that puts the response in front of the first reply bytes), its UDP
// datagrams, or its multiplexed session to the shared protocol handler.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"
#include "listener/sing/sing.h"
#include "transport/vless/vless.h"

namespace tarvok::listener::vless {

namespace wire = transport::vless;
using lib::runtime::Context;
using lib::runtime::Status;

struct User {
  std::string name;
  std::string flow;
};

class Service {
 public:
  explicit Service(std::shared_ptr<sing::ListenerHandler> handler) : handler_(std::move(handler)) {}

  // Replaces the users: names, ids and flows by position (the shortest list
  // decides the count). An id that is not a UUID text stands for the
  // name-based UUID of the text, as clients derive it. A later entry with
  // the same UUID replaces the earlier one. Call before serving.
  void UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& ids,
                   const std::vector<std::string>& flows);

  // Serves one connection as accepted (TLS, REALITY, the encryption layer,
  // or a carrier over those); source is the client's address. Returns when
  // the handler is done with it. Refusals are errors, sent back as nothing
  // (the caller closes the connection): "unknown version: <n>", "unknown
  // UUID: <the id, mostly masked>", "flow mismatch: expected <flow or
  // none>, but got <flow>", "unknown flow: <flow>", "initialize vision:
  // <cause>", "xtls-qmvt-vision flow does not support UDP", "unknown
  // command: <n>", and read and add-on errors as they come. The request
  // must arrive within 30 s.
  boost::asio::awaitable<Status> NewConnection(Context ctx, std::shared_ptr<common::net::Conn> conn,
                                               common::net::Address source) const;

 private:
  std::shared_ptr<sing::ListenerHandler> handler_;
  std::map<wire::UUID, User> users_;
};

// The id as the refusal names it: its first four digits, the rest masked,
// so a log of probes does not collect ids.
std::string MaskUUID(const wire::UUID& id);

}  // namespace tarvok::listener::vless
