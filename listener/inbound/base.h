// What every named inbound shares: the base keys of a listeners entry
// (BaseOption), the listening addresses made from them (Base), the three
// additions every accepted connection receives, and the user list of the
// HTTP, SOCKS and mixed kinds with the authentication store it gives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/structure/record.h"
#include "common/utils/ranges.h"
#include "component/auth/auth.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::listener::inbound {

using lib::runtime::Result;
using lib::runtime::Status;

// The keys every entry may carry beside its kind's own; embedded first in
// every option record, so none of them is required.
struct BaseOption {
  std::string NameStr;       // the manager's key and the connections' inbound name
  std::string Listen;        // an IP literal; "0.0.0.0" when empty
  std::string Port;          // integer ranges: "7890", "7890-7892", "80,443/8080"
  std::string SpecialRules;  // the sub-rule set for this inbound's connections
  std::string SpecialProxy;  // the outbound every connection is sent to

  // In-name, special rules and special proxy, always all three (also when
  // empty); a non-empty list marks a configured inbound to the front ends.
  adapter::inbound::Additions Additions() const;
};
TARVOK_RECORD(BaseOption,
              (NameStr, "name json:NameStr"),
              (Listen, "listen json:Listen"),
              (Port, "port json:Port"),
              (SpecialRules, "rule json:SpecialRules"),
              (SpecialProxy, "proxy json:SpecialProxy"))

class Base {
 public:
  // Completes option (an empty Listen becomes "0.0.0.0") and reads the
  // address and the ports. Fails with the address parser's error or the
  // port ranges' ("intRanges error", or the too-many-ranges error).
  static Result<Base> New(BaseOption& option);

  const std::string& Name() const { return name_; }
  // Every listening address, "host:port" (IPv6 hosts bracketed), each port
  // of each range in the order given; "host:0" without ports.
  std::vector<std::string> Addresses() const;
  // Addresses joined by ",".
  std::string RawAddress() const;
  const lib::netip::Addr& ListenAddr() const { return listen_addr_; }
  const common::utils::IntRanges<uint16_t>& Ports() const { return ports_; }

 private:
  std::string name_;
  lib::netip::Addr listen_addr_;
  common::utils::IntRanges<uint16_t> ports_;
};

struct AuthUser {
  std::string Username;
  std::string Password;
};
TARVOK_RECORD(AuthUser, (Username, "username"), (Password, "password"))

// Key "users": absent gives the process-wide default store (the front ends
// then also apply the LAN lists); an empty list the store without
// authentication; otherwise a new store over exactly these users (a
// repeated name keeps its last password).
using AuthUsers = std::optional<std::vector<AuthUser>>;
std::shared_ptr<component::auth::AuthStore> GetAuthStore(const AuthUsers& users);

}  // namespace tarvok::listener::inbound
