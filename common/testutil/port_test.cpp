// UDPPortBound reads the kernel's socket table; a misread column or address
// form would make every peer test wait out its bound. The free ports must be
// free, and safe from the kernel's own choices, or peer tests fail at random.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/testutil/peer.h"

namespace tarvok::common::testutil {
namespace {

// A bound socket's port, or 0.
uint16_t Bind(int fd, sockaddr* sa, socklen_t len) {
  if (bind(fd, sa, len) != 0) return 0;
  sockaddr_storage got{};
  socklen_t n = sizeof got;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&got), &n) != 0) return 0;
  return ntohs(got.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
}

TEST(UDPPortBound, SeesLoopbackAndWildcardSocketsAndTheirClose) {
  struct Case {
    const char* name;
    int family;
    const char* addr;
  };
  for (const Case& c : {Case{"127.0.0.1", AF_INET, "127.0.0.1"}, Case{"0.0.0.0", AF_INET, "0.0.0.0"},
                        Case{"::", AF_INET6, "::"}, Case{"::1", AF_INET6, "::1"}}) {
    SCOPED_TRACE(c.name);
    const int fd = socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;  // no such family here
    uint16_t port = 0;
    if (c.family == AF_INET) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      inet_pton(AF_INET, c.addr, &sa.sin_addr);
      port = Bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.addr, &sa.sin6_addr);
      port = Bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (port == 0) {
      close(fd);
      continue;  // e.g. no IPv6 loopback in this namespace
    }
    EXPECT_TRUE(UDPPortBound(port));
    close(fd);
    EXPECT_FALSE(UDPPortBound(port));
  }
}

TEST(UDPPortBound, IgnoresOtherLoopbackAddresses) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
  const uint16_t port = Bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ASSERT_NE(port, 0);
  // 127.0.0.1:port is still free for a program to bind.
  EXPECT_FALSE(UDPPortBound(port));
  close(fd);
}

TEST(FreePort, HandsOutBindablePortsOutsideTheKernelsRangeNeverTwice) {
  unsigned low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::set<uint16_t> seen;
  for (int i = 0; i < 300; ++i) {
    const int kind = i % 3;  // TCP, UDP, both
    const uint16_t port = kind == 0 ? FreeTCPPort() : kind == 1 ? FreeUDPPort() : FreeTCPAndUDPPort();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
    if (low > 12000) {
      EXPECT_LT(port, low) << "inside the kernel's local range " << low << "-" << high;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      if ((type == SOCK_STREAM && kind == 1) || (type == SOCK_DGRAM && kind == 0)) continue;
      const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(Bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), port) << port << " type " << type;
      close(fd);
    }
  }
}

}  // namespace
}  // namespace tarvok::common::testutil
