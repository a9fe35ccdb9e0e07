// The pre-redirect destination from the kernel's connection tracking: the
// getsockopt options that netfilter's REDIRECT/DNAT targets answer, one per
// address family.
#include <net/if.h>  // before the linux headers, which then skip their copies
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>

#include <array>
#include <cerrno>

#include "adapter/inbound/listen.h"
#include "common/net/rawconn.h"
#include "listener/redir/redir.h"

namespace tarvok::listener::redir {

namespace {

using lib::runtime::Error;
using lib::runtime::Fail;
using lib::runtime::Result;

Result<transport::socks5::Addr> OriginalDst4(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &sa, &len) != 0) return Fail(Error::FromErrno(errno));
  auto* ip = reinterpret_cast<const uint8_t*>(&sa.sin_addr.s_addr);
  return transport::socks5::AddrFromIP(std::span(ip, 4), ntohs(sa.sin_port), true);
}

Result<transport::socks5::Addr> OriginalDst6(int fd) {
  sockaddr_in6 sa{};
  socklen_t len = sizeof(sa);
  if (getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &sa, &len) != 0) {
    return Fail(Error::FromErrno(errno));
  }
  return transport::socks5::AddrFromIP(std::span(sa.sin6_addr.s6_addr, 16), ntohs(sa.sin6_port), true);
}

}  // namespace

Result<transport::socks5::Addr> parserPacket(const common::net::Conn& conn) {
  auto* accessor = common::net::FindCapability<common::net::RawConnAccessor>(
      const_cast<common::net::Conn*>(&conn));
  if (accessor == nullptr) return Fail("redirected connection has no socket");
  auto raw = accessor->SyscallConn();
  if (!raw) return Fail(raw.error());
  // A connection that arrived over IPv6 (not an IPv4-mapped address on a
  // dual-stack socket) is tracked in the IPv6 table.
  auto local = conn.LocalAddr().AddrPort().Addr();
  bool v6 = local.Is6() && !local.Is4In6();
  Result<transport::socks5::Addr> out = Fail("no original destination");
  auto st = (*raw)->Control([&](int fd) {
    out = v6 ? OriginalDst6(fd) : OriginalDst4(fd);
    if (!out && v6) out = OriginalDst4(fd);
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace tarvok::listener::redir
