// The TUN inbound: turns the Tun record into a TUN device with its routes
// and a network stack, and answers the stack with the TUN handler. While it
// runs its DNS addresses are on the system-DNS blacklist, with auto-route
// the engine's own sockets carry the mark its routes let around the device,
// and with auto-detect-interface its interface finder is the dialer's. With
// either, a monitor follows the default route: when its interface changes
// or goes, the interface cache is flushed and the resolvers' upstream
// connections are reset, so that they are dialled again on the new one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "component/tun/tun.h"
#include "constant/dispatch.h"
#include "lib/runtime/error.h"
#include "listener/config/tun.h"

namespace tarvok::listener::sing_tun {

using lib::runtime::Result;
using lib::runtime::Status;
using Range = component::tun::Range;

class Listener {
 public:
  virtual ~Listener() = default;
  // Installs the interface finder again when no one holds the dialer's.
  virtual void OnReload() = 0;
  // Undoes everything New did, each step also when another fails; returns
  // the last failure.
  virtual Status Close() = 0;
  virtual std::string Address() const = 0;
  // The record as New adjusted it (device name, gso-max-size).
  virtual const config::Tun& Config() const = 0;
};

// Every failure is returned with nothing left running. Empty additions
// mean "DEFAULT-TUN" with no sub-rules.
Result<std::shared_ptr<Listener>> New(config::Tun options, std::shared_ptr<constant::Tunnel> tunnel,
                                      adapter::inbound::Additions additions);

// "utun" with the lowest number no interface uses; "utun" when the
// interfaces cannot be listed. base is not used on this platform.
std::string CalculateInterfaceName(std::string_view base);
// Whether name can name a device here; a warning names the ones refused.
bool checkTunName(std::string_view name);
// Appends each "start:end" of texts (numbers with 0x, 0o, 0b or 0 prefixes
// allowed); ports cuts each number to 16 bits.
Result<std::vector<Range>> parseRange(std::vector<Range> ranges, const std::vector<std::string>& texts,
                                      bool ports = false);
std::vector<Range> uidToRange(const std::vector<uint32_t>& uids);
// The "dns-hijack" entries as addresses; "parse dns-hijack url error: ..."
Result<std::vector<lib::netip::AddrPort>> parseDnsHijack(const std::vector<std::string>& entries);

}  // namespace tarvok::listener::sing_tun
