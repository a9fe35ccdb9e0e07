// Interface listing through getifaddrs(3), which reads the kernel's link and
// address tables over netlink in one call; the MTU comes from SIOCGIFMTU.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "component/iface/iface.h"

namespace tarvok::component::iface::detail {

namespace netip = lib::netip;

namespace {

// Copies n bytes out, so the result does not depend on the getifaddrs list, which is freed before
// the listing returns.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// The address of a sockaddr_in or sockaddr_in6 (with its scope as zone).
std::optional<netip::Addr> IPOf(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return netip::Addr::From4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return netip::Addr::From16(b);
  }
  return std::nullopt;
}

std::vector<uint8_t> MaskOf(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    return Bytes(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  }
  if (sa->sa_family == AF_INET6) {
    return Bytes(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  }
  return {};
}

// 0 stands for an unknown MTU: no probe socket, or a failed ioctl. Neither stops the listing.
int64_t MtuOf(int fd, const std::string& name) {
  if (fd < 0) return 0;
  ifreq req{};
  // req starts zeroed and at most IFNAMSIZ - 1 characters are copied, so ifr_name stays
  // null-terminated.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

}  // namespace

Result<std::vector<SystemInterface>> ListSystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected(lib::runtime::Errorf("list interfaces: {}", Error::FromErrno(errno)));
  }
  std::vector<SystemInterface> out;
  // getifaddrs gives an entry per address, so a name can turn up repeatedly; this search merges
  // its entries into one SystemInterface.
  auto find = [&out](const char* name) -> SystemInterface* {
    for (auto& s : out) {
      if (s.name == name) return &s;
    }
    return nullptr;
  };
  // The MTU ioctl just needs a socket to go through; this one is never bound or connected. If it
  // cannot be opened, every MTU is 0.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    SystemInterface* sys = find(ifa->ifa_name);
    if (sys == nullptr) {
      SystemInterface fresh;
      fresh.name = ifa->ifa_name;
      fresh.index = ::if_nametoindex(ifa->ifa_name);
      fresh.flags = ifa->ifa_flags;
      fresh.mtu = MtuOf(probe, fresh.name);
      // An empty list rather than an error, so that addresses can be appended below and an
      // interface without IPs is still listed.
      fresh.addresses = std::vector<SystemAddress>{};
      out.push_back(std::move(fresh));
      // Valid only until the next push_back, which may move the elements; the pointer is looked up
      // afresh for each entry.
      sys = &out.back();
    }
    const sockaddr* sa = ifa->ifa_addr;
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
      sys->hardware_addr = Bytes(ll->sll_addr, ll->sll_halen);
      // The link entry's own index replaces the one looked up by name, which is 0 when that lookup
      // failed.
      if (ll->sll_ifindex > 0) sys->index = ll->sll_ifindex;
      continue;
    }
    auto ip = IPOf(sa);
    if (!ip) continue;
    SystemAddress a;
    if (sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      // A link-local address is unique only within its link, so the scope is kept as a numeric
      // zone: scope 2 makes fe80::1 into fe80::1%2.
      if (in6->sin6_scope_id != 0) *ip = ip->WithZone(std::to_string(in6->sin6_scope_id));
    }
    a.ip = *ip;
    a.mask = MaskOf(ifa->ifa_netmask);
    a.is_network = !a.mask.empty();
    sys->addresses->push_back(std::move(a));
  }
  if (probe >= 0) ::close(probe);
  ::freeifaddrs(list);
  // The kernel's own order: by index.
  std::stable_sort(out.begin(), out.end(),
                   [](const SystemInterface& a, const SystemInterface& b) {
                     return a.index < b.index;
                   });
  return out;
}

}  // namespace tarvok::component::iface::detail
