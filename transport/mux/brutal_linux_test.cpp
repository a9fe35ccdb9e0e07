/*
 * Runs SetBrutalOptions against a TCP pair and against a pipe, and reads the congestion control
 * back from the kernel to see what changed. The outcome of the valid call depends on the machine,
 * so the test asks the kernel which branch applies. In both branches the connection must still
 * carry data afterwards.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/net/rawconn.h"
#include "common/net/testing.h"
#include "common/net/wrappers.h"
#include "transport/mux/brutal.h"

namespace tarvok::transport::mux {
namespace {

namespace net = common::net;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ReadN;

// Looks for the name in the kernel's list; a file that cannot be opened reads as empty and counts
// as no.
bool KernelHasBrutal() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_available_congestion_control");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return all.find("brutal") != std::string::npos;
}

std::string Congestion(net::Endpoint* conn) {
  auto* accessor = net::FindCapability<net::RawConnAccessor>(conn);
  if (!accessor) return "";
  auto raw = accessor->SyscallConn();
  if (!raw) return "";
  // Zeroed, so that a failed getsockopt gives an empty name.
  char name[32] = {};
  socklen_t len = sizeof(name);
  (void)(*raw)->Control([&](int fd) { (void)getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len); });
  return std::string(name, strnlen(name, len));
}

// Where the kernel has no such module the caller is told why and the
// connection goes on with the congestion control it had; a stream with no
// socket under it, or no rate, is refused before anything is touched.
TEST(Brutal, RefusalsLeaveTheConnectionAsItWas) {
  net::testing::Worker w;
  auto pair = net::testing::TcpPair(w.ex(), w.ex());
  // A non-empty name shows that the socket was reached; otherwise the later comparison could pass
  // on two empty strings.
  const std::string before = Congestion(pair.client.get());
  ASSERT_FALSE(before.empty());

  auto none = SetBrutalOptions(pair.client.get(), 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "brutal: no send rate");

  auto [a, b] = net::Pipe(w.ex());
  auto piped = SetBrutalOptions(a.get(), 1'250'000);
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().Message(), "brutal: nested multiplexing is not supported");

  auto set = SetBrutalOptions(pair.client.get(), 1'250'000);
  if (KernelHasBrutal()) {
    EXPECT_TRUE(set.has_value()) << set.error().Message();
    EXPECT_EQ(Congestion(pair.client.get()), "brutal");
  } else {
    ASSERT_FALSE(set.has_value());
    // Only the prefix is compared, as the errno text after it can vary.
    EXPECT_EQ(set.error().Message().rfind("set TCP_CONGESTION: ", 0), 0u) << set.error().Message();
    EXPECT_EQ(Congestion(pair.client.get()), before);
  }
  ASSERT_TRUE(Await(w.ex(), pair.client->Write(Bytes(std::string("still up")))).has_value());
  EXPECT_EQ(Await(w.ex(), ReadN(pair.server, 8)), "still up");
  (void)a->Close();
  (void)b->Close();
}

}  // namespace
}  // namespace tarvok::transport::mux
