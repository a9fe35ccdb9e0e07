// The VMess service behind every carrier of one server: it authenticates a
// connection's request header against the users, keeps the replay set,
// opens the body and hands the decoded stream or UDP flow to the shared
// handler with the user's name.
//
// Users are matched by the AEAD auth id (each user's key is tried) or, for
// users with alternate ids, by the legacy auth hash of one of their ids and
// a second of the time window; a table of those hashes (legacy_table.h) is
// moved with the clock by the task Start runs. Both forms share one replay
// set: the AEAD one keyed on the whole auth id, the legacy one on the hash
// with the request's body key and iv (the hash alone repeats for every
// request within one second).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"
#include "lib/vmess/replay.h"
#include "listener/sing/sing.h"

namespace tarvok::listener::vmess {

class Service {
 public:
  virtual ~Service() = default;

  // Three lists of one length, in user order. An id text that is not a UUID
  // stands for the name-based UUID of the text. Fails for lists of
  // different lengths or a negative alternate id count.
  virtual lib::runtime::Status UpdateUsers(std::vector<std::string> names,
                                           std::vector<std::string> ids,
                                           std::vector<int> alter_ids) = 0;
  // Starts the refresh of the legacy table when a user has alternate ids.
  virtual void Start() = 0;
  // Stops that refresh; connections being served go on.
  virtual void Close() = 0;

  // Serves conn until the handler is done with it. Fails (conn closed, and
  // for a request that did not authenticate only after draining it) when
  // the request cannot be served.
  virtual boost::asio::awaitable<lib::runtime::Status> NewConnection(
      lib::runtime::Context ctx, std::shared_ptr<common::net::Conn> conn,
      sing::ProtocolMetadata md) = 0;
};

struct ServiceOptions {
  // The time the whole request header may take to arrive.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // The server's clock in unix seconds; the engine clock when empty.
  std::function<int64_t()> now;
  // The replay set to share (one a server re-created with the same users
  // takes over); a fresh one when empty.
  std::shared_ptr<lib::vmess::ReplaySet> replay;
};

std::shared_ptr<Service> NewService(std::shared_ptr<sing::ListenerHandler> handler,
                                    ServiceOptions options = {});

}  // namespace tarvok::listener::vmess
