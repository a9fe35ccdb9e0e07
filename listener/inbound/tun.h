// The TUN kind of named inbound: one TUN device with the inbound's
// additions. The listen and port keys are checked like every kind's but
// bind nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "constant/dispatch.h"
#include "constant/tun.h"
#include "listener/config/tun.h"
#include "listener/inbound/base.h"

namespace tarvok::listener::inbound {

// The 44 TUN keys after the base keys, each copied unchanged into the
// same-named field of config::Tun.
struct TunOption : BaseOption, config::TunLinkOptions, config::TunRouteOptions {
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::kTunGvisor;
  std::vector<std::string> DNSHijack;  // the parser presets "0.0.0.0:53"
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  std::vector<lib::netip::Prefix> Inet4Address;
};
TARVOK_RECORD(TunOption,
              (embed, BaseOption),
              (Device, "device,omitempty"),
              (Stack, "stack,omitempty"),
              (DNSHijack, "dns-hijack,omitempty"),
              (AutoRoute, "auto-route,omitempty"),
              (AutoDetectInterface, "auto-detect-interface,omitempty"),
              (embed, config::TunLinkOptions),
              (Inet4Address, "inet4-address,omitempty"),
              (embed, config::TunRouteOptions))

// The settings the TUN device runs with: Enable true and every key.
config::Tun ToServer(const TunOption& option);

// A running TUN device as the TUN kind holds it.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // The device's address text.
  virtual std::string Address() const = 0;
  // Stops the device and releases what it set up (routes, rules); also
  // after a start that failed part-way.
  virtual Status Close() = 0;
};

// Built stopped; fails with Base::New's error (listen must be an IP literal
// even though nothing binds on it). Address is empty until Listen succeeded.
Result<std::shared_ptr<constant::InboundListener>> NewTun(TunOption option);

}  // namespace tarvok::listener::inbound
