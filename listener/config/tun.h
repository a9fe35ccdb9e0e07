// The settings of the TUN device as the listener manager receives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/structure/record.h"
#include "constant/tun.h"
#include "lib/netip/netip.h"
#include "listener/config/netip_text.h"

namespace tarvok::listener::config {

namespace netip = lib::netip;

// The options the tun section of config.yaml and the TUN inbound's record
// share, declared once in three parts so that both keep their key order:
// each record embeds them around its own fields (the interface switch,
// whose JSON key the section writes differently, and the device's IPv4
// address, which the section derives instead of reading). Zero defaults;
// the section sets its own over them.
struct TunDeviceOptions {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::kTunGvisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
};
TARVOK_RECORD(TunDeviceOptions,
              (Enable, "enable"),
              (Device, "device"),
              (Stack, "stack"),
              (DNSHijack, "dns-hijack"),
              (AutoRoute, "auto-route"))

struct TunLinkOptions {
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
};
TARVOK_RECORD(TunLinkOptions,
              (MTU, "mtu,omitempty"),
              (GSO, "gso,omitempty"),
              (GSOMaxSize, "gso-max-size,omitempty"))

struct TunRouteOptions {
  std::vector<netip::Prefix> Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  std::vector<netip::Addr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<netip::Prefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<netip::Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;  // seconds
  bool DisableICMPForwarding = false;
  int64_t FileDescriptor = 0;
  std::vector<netip::Prefix> Inet4RouteAddress;
  std::vector<netip::Prefix> Inet6RouteAddress;
  std::vector<netip::Prefix> Inet4RouteExcludeAddress;
  std::vector<netip::Prefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;
};
TARVOK_RECORD(TunRouteOptions,
              (Inet6Address, "inet6-address,omitempty"),
              (IPRoute2TableIndex, "iproute2-table-index,omitempty"),
              (IPRoute2RuleIndex, "iproute2-rule-index,omitempty"),
              (AutoRedirect, "auto-redirect,omitempty"),
              (AutoRedirectInputMark, "auto-redirect-input-mark,omitempty"),
              (AutoRedirectOutputMark, "auto-redirect-output-mark,omitempty"),
              (LoopbackAddress, "loopback-address,omitempty"),
              (StrictRoute, "strict-route,omitempty"),
              (RouteAddress, "route-address,omitempty"),
              (RouteAddressSet, "route-address-set,omitempty"),
              (RouteExcludeAddress, "route-exclude-address,omitempty"),
              (RouteExcludeAddressSet, "route-exclude-address-set,omitempty"),
              (IncludeInterface, "include-interface,omitempty"),
              (ExcludeInterface, "exclude-interface,omitempty"),
              (IncludeUID, "include-uid,omitempty"),
              (IncludeUIDRange, "include-uid-range,omitempty"),
              (ExcludeUID, "exclude-uid,omitempty"),
              (ExcludeUIDRange, "exclude-uid-range,omitempty"),
              (ExcludeSrcPort, "exclude-src-port,omitempty"),
              (ExcludeSrcPortRange, "exclude-src-port-range,omitempty"),
              (ExcludeDstPort, "exclude-dst-port,omitempty"),
              (ExcludeDstPortRange, "exclude-dst-port-range,omitempty"),
              (IncludeAndroidUser, "include-android-user,omitempty"),
              (IncludePackage, "include-package,omitempty"),
              (ExcludePackage, "exclude-package,omitempty"),
              (EndpointIndependentNat, "endpoint-independent-nat,omitempty"),
              (UDPTimeout, "udp-timeout,omitempty"),
              (DisableICMPForwarding, "disable-icmp-forwarding,omitempty"),
              (FileDescriptor, "file-descriptor"),
              (Inet4RouteAddress, "inet4-route-address,omitempty"),
              (Inet6RouteAddress, "inet6-route-address,omitempty"),
              (Inet4RouteExcludeAddress, "inet4-route-exclude-address,omitempty"),
              (Inet6RouteExcludeAddress, "inet6-route-exclude-address,omitempty"),
              (RecvMsgX, "recvmsgx,omitempty"),
              (SendMsgX, "sendmsgx,omitempty"))

// Everything both records share, for copying from one to the other.
struct TunOptions : TunDeviceOptions, TunLinkOptions, TunRouteOptions {};

// A plain value: the TUN inbound keeps its own adjusted copy. JSON and YAML
// keys are the same. Beyond the shared options it holds the interface
// switch (whose JSON key the section writes differently) and the device's
// IPv4 address, which the section has no key for: it is derived.
struct Tun : TunOptions {
  bool AutoDetectInterface = false;
  std::vector<netip::Prefix> Inet4Address;

  // Sorts the order-free lists ascending in place (prefixes: IPv4 first,
  // then shorter first, then by address). LoopbackAddress and the four
  // exclude-port lists keep their order. Must not run while another task
  // reads the record.
  void Sort();
  // Whether both describe the same device, list by list and position by
  // position (so sort both first). The exclude-port lists take no part.
  bool Equal(const Tun& other) const;
};
TARVOK_RECORD(Tun,
              (embed, TunDeviceOptions),
              (AutoDetectInterface, "auto-detect-interface"),
              (embed, TunLinkOptions),
              (Inet4Address, "inet4-address,omitempty"),
              (embed, TunRouteOptions))

}  // namespace tarvok::listener::config
