/*
 * Converts addresses to and from Asio by way of their raw bytes, choosing the IPv4 or IPv6 form by
 * family. ZoneToScope and ScopeToZone carry the zone across for IPv6.
 */
#include "lib/netip/asio.h"

#include <net/if.h>

#include <charconv>
#include <stdexcept>

namespace tarvok::lib::netip {
namespace {

unsigned long ZoneToScope(std::string_view zone) {
  if (zone.empty()) return 0;
  unsigned long id = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), id);
  // A number counts only when it uses up the whole zone: "7" gives 7, while "7x" falls through to
  // the interface lookup.
  if (ec == std::errc() && end == zone.data() + zone.size()) return id;
  return if_nametoindex(std::string(zone).c_str());
}

std::string ScopeToZone(unsigned long id) {
  if (id == 0) return {};
  char name[IF_NAMESIZE];
  // The range check keeps the cast to unsigned from cutting a larger id down to another
  // interface's index.
  if (id <= 0xffffffffUL && if_indextoname(unsigned(id), name) != nullptr) return name;
  return std::to_string(id);
}

}  // namespace

boost::asio::ip::address ToAsio(const Addr& addr) {
  if (addr.Is4()) return boost::asio::ip::address_v4(addr.As4());
  if (addr.Is6()) return boost::asio::ip::address_v6(addr.As16(), ZoneToScope(addr.Zone()));
  throw std::logic_error("netip: the invalid address has no Asio form");
}

Addr FromAsio(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return Addr::From4(addr.to_v4().to_bytes());
  auto v6 = addr.to_v6();
  Addr a = Addr::From16(v6.to_bytes());
  if (v6.scope_id() != 0) a = a.WithZone(ScopeToZone(v6.scope_id()));
  return a;
}

}  // namespace tarvok::lib::netip
