/*
 * Brings the order-free lists of a TUN record into ascending order and compares two records field
 * by field. The steps are separate: Equal is const and sorts nothing, so lists holding the same
 * entries in a different order match only after Sort has run on both records.
 */
#include "listener/config/tun.h"

#include <algorithm>

namespace tarvok::listener::config {

void Tun::Sort() {
  // Generic, so one body serves strings, integers and prefixes, each through its own ordering.
  // Duplicates stay: {1, 1} and {1} still differ afterwards.
  auto sort = [](auto& list) { std::sort(list.begin(), list.end()); };
  sort(DNSHijack);
  sort(Inet4Address);
  sort(Inet6Address);
  sort(RouteAddress);
  sort(RouteAddressSet);
  sort(RouteExcludeAddress);
  sort(RouteExcludeAddressSet);
  sort(IncludeInterface);
  sort(ExcludeInterface);
  sort(IncludeUID);
  // Ranges are strings and sort by character, so "10" comes before "9", while the numeric list
  // above puts 9 before 10.
  sort(IncludeUIDRange);
  sort(ExcludeUID);
  sort(ExcludeUIDRange);
  sort(IncludeAndroidUser);
  sort(IncludePackage);
  sort(ExcludePackage);
  sort(Inet4RouteAddress);
  sort(Inet6RouteAddress);
  sort(Inet4RouteExcludeAddress);
  sort(Inet6RouteExcludeAddress);
}

// A field takes part only if it is named here, so a new one must be added by hand or a change in
// it goes unnoticed. LoopbackAddress has to match in its given order, since Sort leaves it alone.
bool Tun::Equal(const Tun& o) const {
  // Prefixes and addresses compare by address, zone and length through
  // their operator==; lists element by element.
  return Enable == o.Enable && Device == o.Device && Stack == o.Stack &&
         DNSHijack == o.DNSHijack && AutoRoute == o.AutoRoute &&
         AutoDetectInterface == o.AutoDetectInterface && MTU == o.MTU && GSO == o.GSO &&
         GSOMaxSize == o.GSOMaxSize && Inet4Address == o.Inet4Address &&
         Inet6Address == o.Inet6Address && IPRoute2TableIndex == o.IPRoute2TableIndex &&
         IPRoute2RuleIndex == o.IPRoute2RuleIndex && AutoRedirect == o.AutoRedirect &&
         AutoRedirectInputMark == o.AutoRedirectInputMark &&
         AutoRedirectOutputMark == o.AutoRedirectOutputMark &&
         LoopbackAddress == o.LoopbackAddress && StrictRoute == o.StrictRoute &&
         RouteAddress == o.RouteAddress && RouteAddressSet == o.RouteAddressSet &&
         RouteExcludeAddress == o.RouteExcludeAddress &&
         RouteExcludeAddressSet == o.RouteExcludeAddressSet &&
         IncludeInterface == o.IncludeInterface && ExcludeInterface == o.ExcludeInterface &&
         IncludeUID == o.IncludeUID && IncludeUIDRange == o.IncludeUIDRange &&
         ExcludeUID == o.ExcludeUID && ExcludeUIDRange == o.ExcludeUIDRange &&
         IncludeAndroidUser == o.IncludeAndroidUser && IncludePackage == o.IncludePackage &&
         ExcludePackage == o.ExcludePackage &&
         EndpointIndependentNat == o.EndpointIndependentNat && UDPTimeout == o.UDPTimeout &&
         DisableICMPForwarding == o.DisableICMPForwarding &&
         FileDescriptor == o.FileDescriptor && Inet4RouteAddress == o.Inet4RouteAddress &&
         Inet6RouteAddress == o.Inet6RouteAddress &&
         Inet4RouteExcludeAddress == o.Inet4RouteExcludeAddress &&
         Inet6RouteExcludeAddress == o.Inet6RouteExcludeAddress && RecvMsgX == o.RecvMsgX &&
         SendMsgX == o.SendMsgX;
}

}  // namespace tarvok::listener::config
