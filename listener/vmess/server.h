// The VMess server: the VMess protocol (users by id, the AEAD header with
// its replay set, the legacy header for users with alternate ids) on every
// address of its record, in plain TCP, TLS (with ECH keys and client
// certificates), REALITY, or behind a WebSocket path and a gun service that
// share one HTTP port. Command 1 goes to the dispatcher as a stream,
// command 2 as a UDP flow to its one destination, command 3 carries VMess
// multiplexing (listener/vmess/mux.h). A request that fails to
// authenticate is read on for a while and then closed without a byte in
// reply; so is a replayed one.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapter/inbound/inbound.h"
#include "common/net/conn.h"
#include "constant/dispatch.h"
#include "lib/runtime/error.h"
#include "listener/config/servers.h"

namespace tarvok::listener::vmess {

class Listener : public constant::MultiAddrListener {
 public:
  // Gives conn (after TLS, REALITY, WebSocket or gun) to the VMess service
  // with additions applied after the server's own; closes it when the
  // service fails. Completes when the service is done with it.
  virtual boost::asio::awaitable<void> HandleConn(std::shared_ptr<common::net::Conn> conn,
                                                  adapter::inbound::Additions additions) = 0;
  // The record's JSON without user ids and keys, for people to read.
  virtual std::string RedactedConfig() const = 0;
};

// Fails, leaving nothing open, with the handler's error (a bandwidth text),
// the TLS settings' errors (key pair, client certificates, ECH keys,
// "certificate is unavailable in reality", "client-auth is unavailable in
// reality", REALITY's own), or the first address that cannot be opened.
// Without additions the inbound name is "DEFAULT-VMESS". A user id that is
// not a UUID stands for the name-based UUID of its text.
lib::runtime::Result<std::shared_ptr<Listener>> New(const config::VmessServer& config,
                                                    std::shared_ptr<constant::Tunnel> tunnel,
                                                    adapter::inbound::Additions additions);

struct VmessURL {
  std::string address;  // host:port
  std::string username;
  std::string uuid;
};
// "vmess://name:uuid@host:port" (the scheme is not checked); without user
// information name and uuid are empty. A parse error does not repeat the
// text, which holds a user id.
lib::runtime::Result<VmessURL> ParseVmessURL(std::string_view text);

}  // namespace tarvok::listener::vmess
