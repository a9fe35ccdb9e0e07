// The TUIC server inbound: TUIC version 4 (tokens), version 5 (users) or
// both on every address of its ","-separated listen list; streams go to the
// shared protocol-server handler, packets straight to the dispatcher.
//
// Without a certificate a self-signed RSA pair is made, which no client can
// verify: clients must pin it or skip verification (logged as a warning).
// A user UUID text that does not parse is refused, naming the field.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/dispatch.h"
#include "listener/config/servers.h"

namespace tarvok::listener::tuic {

class Listener : public constant::MultiAddrListener {
 public:
  // The UDP sockets' addresses in listen order.
  std::vector<common::net::Address> AddrList() const override = 0;
  lib::runtime::Status Close() override = 0;
  // The record as started: defaults filled in, the relay size adjusted.
  std::string Config() const override = 0;
  virtual const config::TuicServer& Record() const = 0;
};

lib::runtime::Result<std::shared_ptr<Listener>> New(const config::TuicServer& config,
                                                    std::shared_ptr<constant::Tunnel> tunnel,
                                                    adapter::inbound::Additions additions);

}  // namespace tarvok::listener::tuic
