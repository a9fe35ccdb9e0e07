// The rtnetlink steps of a device's configuration (libnl-route-3).
#pragma once

#include <cstdint>
#include <string>

#include "component/tun/tun.h"

struct nl_sock;

namespace tarvok::component::tun::detail {

// One policy rule: packets matching every given selector look up table.
struct RuleSpec {
  int family = 0;
  uint32_t prio = 0;
  uint32_t table = 0;
  uint32_t mark = 0;
  std::string iif;
  std::string oif;
  const Range* uid = nullptr;
  const Range* sport = nullptr;
  const Range* dport = nullptr;
  // Ignores default routes of the table (routes of prefix length 0).
  bool suppress_default = false;
};

class Netlink {
 public:
  Netlink();
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  Status Ready() const;
  // Sets the MTU and brings the link up; returns its index.
  Result<int> LinkUp(const std::string& name, uint32_t mtu);
  Status AddAddress(int ifindex, const lib::netip::Prefix& prefix);
  // A route through the device, or with exclude a throw route that sends
  // the prefix on to the following rules.
  Status AddRoute(uint32_t table, int ifindex, const lib::netip::Prefix& prefix, bool exclude);
  Status AddRule(const RuleSpec& rule);
  // Every rule of both families at priorities [first, first + count).
  Status RemoveRules(uint32_t first, uint32_t count);
  // Every route of the table, both families.
  Status RemoveTable(uint32_t table);
  // The interface index of the main table's default route; 0 for none.
  Result<int> DefaultRouteIndex(int family);

 private:
  nl_sock* sk_ = nullptr;
};

// The routes of the table and the rules that send traffic to it.
Status InstallRoutes(Netlink& nl, int ifindex, const Options& o);

}  // namespace tarvok::component::tun::detail
