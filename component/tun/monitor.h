// Watches the machine's routes and links, and from them the interface the
// main table's default route leaves through, so that sockets bound to the
// default interface can follow it when it moves (a laptop going from cable
// to Wi-Fi, a VPN coming up).
//
//   auto network = NewNetworkUpdateMonitor();            // subscribes
//   auto status = (*network)->Start([](const std::string& name) {
//     // "" when the default route is gone
//   });
//   std::string eth = (*network)->DefaultInterface(4);
//
// The callback runs on the monitor's own thread, once when Start finds a
// default interface and then at every change; never after Close returns.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/runtime/error.h"

namespace tarvok::component::tun {

class DefaultInterfaceMonitor {
 public:
  using Callback = std::function<void(const std::string& name)>;
  virtual ~DefaultInterfaceMonitor() = default;
  // Reads the current default interface, reports it when there is one, and
  // follows changes from then on. Once only.
  virtual Status Start(Callback on_change) = 0;
  // The default interface of the family (4 or 6) as of the last check; ""
  // when that family has no default route.
  virtual std::string DefaultInterface(int family) const = 0;
  // Stops following; waits for a callback in progress. Idempotent.
  virtual Status Close() = 0;
};

// Subscribes to the kernel's route, address and link notifications of the
// caller's network namespace.
Result<std::unique_ptr<DefaultInterfaceMonitor>> NewNetworkUpdateMonitor();

}  // namespace tarvok::component::tun
