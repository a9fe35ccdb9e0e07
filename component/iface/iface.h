// The machine's network interfaces with their addresses, read from the system
// on demand and reused for 20 seconds.
//
//   auto iface = ResolveInterface("eth0");          // Result<Interface>
//   auto local = IsLocalIp(addr);                   // Result<bool>
//   auto src = iface->PickIPv4Addr(destination);    // Result<Prefix>
//   FlushCache();                                   // the network changed
//
// The table is built whole and never changed afterwards; lookups share it
// without a lock. Only a table that loaded is kept: a failed load is reported
// to the callers that waited for it, and the next caller tries again.
//
// Everything here is synchronous and thread-safe: socket control steps call
// it while a socket is set up. A load lists the interfaces through one
// netlink dump; callers that arrive during a load wait for its outcome.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::component::iface {

using lib::runtime::Error;
using lib::runtime::Result;

// Interface flag bits as the system reports them (Linux IFF_*); bit 0 is up.
inline constexpr uint32_t kFlagUp = 1u << 0;
inline constexpr uint32_t kFlagLoopback = 1u << 3;

struct Interface {
  int64_t Index = 0;
  int64_t MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;  // may be empty
  uint32_t Flags = 0;
  // The interface's addresses with their prefix lengths, in the order the
  // system lists them; the address keeps its host bits (192.168.1.10/24).
  std::vector<lib::netip::Prefix> Addresses;

  bool Up() const { return (Flags & kFlagUp) != 0; }

  // An address of the interface to use as the local side towards
  // destination (the invalid Addr when there is none): the first IPv4 (IPv6)
  // prefix that contains destination, else the first one that is not
  // link-local, else ErrAddrNotFound().
  Result<lib::netip::Prefix> PickIPv4Addr(const lib::netip::Addr& destination) const;
  Result<lib::netip::Prefix> PickIPv6Addr(const lib::netip::Addr& destination) const;
};

using InterfaceMap = std::map<std::string, Interface, std::less<>>;

// "interface not found": no interface of that name or address.
const Error& ErrIfaceNotFound();
// "addr not found": the interface has no address of the wanted family.
const Error& ErrAddrNotFound();

// The interface of that name, up or down. Fails with ErrIfaceNotFound() or
// the table's load error.
Result<Interface> ResolveInterface(std::string_view name);
// The up interface holding exactly this address, else the up interface with
// the longest prefix containing it, else ErrIfaceNotFound(). The address is
// taken as it is: an IPv4-mapped address does not match an IPv4 entry.
Result<Interface> ResolveInterfaceByAddr(const lib::netip::Addr& addr);
// True when addr is an address of an interface that is up.
Result<bool> IsLocalIp(const lib::netip::Addr& addr);
// Every interface whose addresses could be read, by name.
Result<std::shared_ptr<const InterfaceMap>> Interfaces();
// Drops the table; the next look-up loads it again. A load running at this
// moment still answers its own callers but its table is not kept.
void FlushCache();

namespace detail {

// One address as the system lists it: a bare IP, or an IP network with its
// mask (4 or 16 bytes).
struct SystemAddress {
  lib::netip::Addr ip;
  std::vector<uint8_t> mask;  // empty: a bare address
  bool is_network = false;
};

struct SystemInterface {
  int64_t index = 0;
  int64_t mtu = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;
  uint32_t flags = 0;
  // An error leaves the interface out of the table.
  Result<std::vector<SystemAddress>> addresses;
};

using Lister = Result<std::vector<SystemInterface>> (*)();

// The platform's listing (iface_linux.cpp).
Result<std::vector<SystemInterface>> ListSystemInterfaces();
// Replaces the listing for tests (nullptr restores the system one) and
// flushes the table.
void SetListerForTesting(Lister lister);

// Prefix length of a mask: the number of leading one bits, 0 for a mask that
// is not one run of leading ones.
int MaskBits(const std::vector<uint8_t>& mask);

}  // namespace detail

}  // namespace tarvok::component::iface
