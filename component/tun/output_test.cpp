// The device output is the one way packets leave a stack, so it alone
// decides that nothing larger than the MTU reaches the device.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "component/tun/stack_internal.h"
#include "lib/netstack/reassembly.h"
#include "lib/netstack/tcp.h"

namespace tarvok::component::tun::detail {
namespace {

using lib::netip::MustParseAddr;
using lib::netip::MustParseAddrPort;

// A datagram socket pair stands in for the device: one write, one packet.
class FakeDevice {
 public:
  FakeDevice() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~FakeDevice() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int Fd() const { return fds_[0]; }
  std::vector<std::vector<uint8_t>> Drain() {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = ::recv(fds_[1], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(TunOutput, NothingAboveTheMTUReachesTheDevice) {
  for (const char* dst : {"10.0.0.2:53", "[fd00::2]:53"}) {
    SCOPED_TRACE(dst);
    const bool v4 = dst[0] != '[';
    std::vector<uint8_t> body(4000);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13);
    auto whole = lib::netstack::BuildUDP(MustParseAddrPort(v4 ? "10.0.0.1:5300" : "[fd00::1]:5300"),
                                         MustParseAddrPort(dst), body);
    FakeDevice device;
    Output out(device.Fd(), 1280);
    ASSERT_TRUE(out.Write(whole));
    auto written = device.Drain();
    ASSERT_GE(written.size(), 4u);
    lib::netstack::Reassembler r;
    std::optional<std::vector<uint8_t>> rebuilt;
    for (const auto& p : written) {
      EXPECT_LE(p.size(), 1280u);
      auto ip = lib::netstack::ParseIP(p);
      ASSERT_TRUE(ip);
      rebuilt = r.Add(*ip, std::chrono::seconds(0));
    }
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(*rebuilt, whole);

    // A packet that fits goes out whole; one that cannot be cut is refused,
    // not written oversized.
    auto small = lib::netstack::BuildUDP(MustParseAddrPort(v4 ? "10.0.0.1:5300" : "[fd00::1]:5300"),
                                         MustParseAddrPort(dst), std::vector<uint8_t>(100, 7));
    ASSERT_TRUE(out.Write(small));
    EXPECT_EQ(device.Drain(), std::vector<std::vector<uint8_t>>{small});
    Output tiny(device.Fd(), 20);
    EXPECT_FALSE(tiny.Write(whole));
    EXPECT_TRUE(device.Drain().empty());
    out.Close();
    EXPECT_FALSE(out.Write(whole));
    EXPECT_TRUE(device.Drain().empty());
  }
  // Our TCP's segments are sized so header and payload fill the MTU exactly.
  EXPECT_EQ(lib::netstack::MssForMtu(1500, MustParseAddr("10.0.0.2")), 1460);
  EXPECT_EQ(lib::netstack::MssForMtu(1500, MustParseAddr("fd00::2")), 1440);
}

}  // namespace
}  // namespace tarvok::component::tun::detail
