// The TUN device: a layer-3 interface whose packets the engine reads and
// writes, with its addresses and, with auto-route, the policy routing that
// sends the machine's traffic into it while the engine's own sockets (marked
// with the bypass mark) keep the normal routes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::component::tun {

using lib::runtime::Result;
using lib::runtime::Status;

struct Range {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

struct Options {
  std::string name;
  uint32_t mtu = 9000;
  std::vector<lib::netip::Prefix> inet4_address;
  std::vector<lib::netip::Prefix> inet6_address;
  bool auto_route = false;
  uint32_t table_index = 2022;
  // The first of the rule priorities the device uses (kRulePriorities of
  // them, counted up from here).
  uint32_t rule_index = 9000;
  // Packets with this mark never enter the device: the engine marks its
  // own sockets with it.
  uint32_t bypass_mark = 0;
  // Without it, routes of the main table more specific than a default route
  // (the LAN, on-link networks) win over the device.
  bool strict_route = false;
  std::vector<lib::netip::Prefix> route_address;          // both families
  std::vector<lib::netip::Prefix> route_exclude_address;  // both families
  std::vector<std::string> include_interface;
  std::vector<std::string> exclude_interface;
  std::vector<Range> include_uid;
  std::vector<Range> exclude_uid;
  std::vector<Range> exclude_src_port;
  std::vector<Range> exclude_dst_port;
  // An open TUN descriptor set up by someone else; 0 opens a new device.
  // Such a device gets no addresses or routes from us.
  int file_descriptor = 0;
};

inline constexpr uint32_t kRulePriorities = 16;

// One TUN device with its configuration. Close (and the destructor) take it
// all down: rules, routes, then the device itself.
class Device {
 public:
  virtual ~Device() = default;
  virtual const std::string& Name() const = 0;
  virtual uint32_t MTU() const = 0;
  // The packet descriptor (non-blocking). Valid until Close.
  virtual int Fd() const = 0;
  // Removes every rule and route the device added, also when one removal
  // fails, then closes the device; the last failure is returned.
  virtual Status Close() = 0;
};

// Opens and configures a device. A failure leaves nothing behind. With
// auto-route, rules and routes of the table and priorities that an earlier
// run left (after a crash) are removed first.
Result<std::unique_ptr<Device>> Open(const Options& options);

// The interface name of an open descriptor; "file-descriptor %d is not a TUN
// device" when the kernel does not know it as one.
Result<std::string> NameOfDescriptor(int fd);

// The names of the system's interfaces, for choosing a free device name.
Result<std::vector<std::string>> InterfaceNames();

// The interface of the main table's default route of the family (4 or 6);
// "" when there is none.
Result<std::string> DefaultRouteInterface(int family);

// Removes every rule at the device's priorities and every route of its
// table. Idempotent.
Status RemoveRoutes(uint32_t table_index, uint32_t rule_index);

}  // namespace tarvok::component::tun
