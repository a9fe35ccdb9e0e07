#include "lib/netstack/host.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace tarvok::lib::netstack {
namespace {

using netip::MustParseAddr;
using netip::MustParseAddrPort;
using netip::MustParsePrefix;

HostOptions TwoFamilies() {
  HostOptions o;
  o.local = {MustParsePrefix("172.16.0.2/32"), MustParsePrefix("fd00::2/128")};
  return o;
}

IPPacket Ip(const std::vector<uint8_t>& p) {
  auto ip = ParseIP(p);
  EXPECT_TRUE(ip);
  return *ip;
}

TEST(HostStack, ActiveOpenAndDataBothWays) {
  HostStack host(TwoFamilies());
  Time now{};
  auto id = host.Connect(MustParseAddrPort("[::ffff:198.51.100.7]:80"), now);
  ASSERT_TRUE(id);
  auto out = host.TakeOutput(now);
  ASSERT_EQ(out.size(), 1u);
  auto syn_ip = Ip(out[0]);
  auto syn = *ParseTCP(syn_ip);
  EXPECT_EQ(syn_ip.src, MustParseAddr("172.16.0.2"));
  EXPECT_EQ(syn_ip.dst, MustParseAddr("198.51.100.7"));
  EXPECT_GE(syn.src_port, kEphemeralFirst);
  EXPECT_LE(syn.src_port, kEphemeralLast);
  EXPECT_EQ(syn.mss, 1408 - 40);

  // The far side: a passive endpoint answering the SYN.
  TcpEndpoint server(netip::AddrPort(syn_ip.dst, 80), netip::AddrPort(syn_ip.src, syn.src_port), TcpOptions{}, 7);
  server.AcceptSyn(syn, now);
  auto shuttle = [&] {
    for (int i = 0; i < 20; ++i) {
      auto to_host = server.TakeOutput(now);
      for (auto& p : to_host) host.Input(p, now);
      auto to_server = host.TakeOutput(now);
      for (auto& p : to_server) {
        auto ip = Ip(p);
        server.Input(*ParseTCP(ip), now);
      }
      if (to_host.empty() && to_server.empty()) break;
    }
  };
  shuttle();
  TcpEndpoint* c = host.Tcp(*id);
  ASSERT_TRUE(c && c->Established());
  std::string req = "GET / HTTP/1.0\r\n\r\n", resp = "HTTP/1.0 200 OK\r\n\r\nhi";
  c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  shuttle();
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + server.Read(buf)), req);
  server.Write({reinterpret_cast<const uint8_t*>(resp.data()), resp.size()});
  server.Close(now);
  shuttle();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + c->Read(buf)), resp);
  EXPECT_TRUE(c->ReadClosed());
  host.Release(*id, now);
  EXPECT_EQ(host.Tcp(*id), nullptr);
  shuttle();
  now += std::chrono::seconds(5);
  host.OnTimer(now);
  host.TakeOutput(now);
  EXPECT_EQ(host.TcpCount(), 0u);
}

TEST(HostStack, PortsAddressesAndRefusals) {
  HostOptions v4only;
  v4only.local = {MustParsePrefix("172.16.0.2/32")};
  HostStack host(v4only);
  Time now{};
  auto v6 = host.Connect(MustParseAddrPort("[2001:db8::1]:80"), now);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "no local IPv6 address in the tunnel");
  EXPECT_FALSE(host.OpenUdp(6));
  std::set<uint16_t> ports;
  for (int i = 0; i < 50; ++i) ports.insert(host.UdpLocal(*host.OpenUdp(4)).Port());
  EXPECT_EQ(ports.size(), 50u);

  // A segment for no connection is answered with a reset; one for
  // another address is not ours at all.
  TCPHeader h;
  h.flags = kSYN;
  h.seq = 100;
  host.Input(BuildTCP(MustParseAddrPort("198.51.100.7:5555"), MustParseAddrPort("172.16.0.2:22"), h, {}), now);
  auto out = host.TakeOutput(now);
  ASSERT_EQ(out.size(), 1u);
  auto rst = *ParseTCP(Ip(out[0]));
  EXPECT_EQ(rst.flags, kRST | kACK);
  EXPECT_EQ(rst.ack, 101u);
  host.Input(BuildTCP(MustParseAddrPort("198.51.100.7:5555"), MustParseAddrPort("172.16.0.9:22"), h, {}), now);
  EXPECT_TRUE(host.TakeOutput(now).empty());
}

TEST(HostStack, UdpSocketsAndIcmpErrors) {
  HostStack host(TwoFamilies());
  Time now{};
  auto s = *host.OpenUdp(4);
  auto local = host.UdpLocal(s);
  EXPECT_EQ(local.Addr(), MustParseAddr("172.16.0.2"));
  std::string q = "query";
  ASSERT_TRUE(host.SendUdp(s, MustParseAddrPort("198.51.100.53:53"), {reinterpret_cast<const uint8_t*>(q.data()), q.size()}));
  EXPECT_FALSE(host.SendUdp(s, MustParseAddrPort("[2001:db8::53]:53"), {}));
  auto out = host.TakeOutput(now);
  ASSERT_EQ(out.size(), 1u);
  auto sent = Ip(out[0]);
  EXPECT_EQ(sent.src, local.Addr());

  // A large datagram leaves in fragments within the MTU and is taken back
  // whole from fragments.
  std::vector<uint8_t> big(3000, 'x');
  ASSERT_TRUE(host.SendUdp(s, MustParseAddrPort("198.51.100.53:53"), big));
  out = host.TakeOutput(now);
  EXPECT_EQ(out.size(), 3u);
  for (auto& p : out) EXPECT_LE(p.size(), 1408u);
  auto reply = BuildUDP(MustParseAddrPort("198.51.100.53:53"), local, big);
  for (auto& f : FragmentIP(reply, 1408, 77)) host.Input(f, now);
  auto got = host.ReadUdp(s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, MustParseAddrPort("198.51.100.53:53"));
  EXPECT_EQ(got->payload.size(), 3000u);
  EXPECT_FALSE(host.ReadUdp(s));

  // Port unreachable quoting our datagram marks the socket.
  std::vector<uint8_t> icmp(8);
  icmp[0] = 3;
  icmp[1] = 3;
  auto quoted = BuildUDP(local, MustParseAddrPort("198.51.100.54:9"), {});
  icmp.insert(icmp.end(), quoted.begin(), quoted.end());
  host.Input(BuildIP(MustParseAddr("198.51.100.54"), local.Addr(), kProtoICMP, icmp), now);
  EXPECT_EQ(host.UdpUnreachable(s), MustParseAddrPort("198.51.100.54:9"));

  // A connection still opening gives up on one.
  auto id = *host.Connect(MustParseAddrPort("198.51.100.7:81"), now);
  auto syn_out = host.TakeOutput(now);
  ASSERT_EQ(syn_out.size(), 1u);
  auto syn = Ip(syn_out[0]);
  auto seg = *ParseTCP(syn);
  std::vector<uint8_t> icmp2(8);
  icmp2[0] = 3;
  auto q2 = BuildTCP(netip::AddrPort(syn.src, seg.src_port), MustParseAddrPort("198.51.100.7:81"), TCPHeader{}, {});
  icmp2.insert(icmp2.end(), q2.begin(), q2.begin() + 28);
  host.Input(BuildIP(MustParseAddr("198.51.100.7"), syn.src, kProtoICMP, icmp2), now);
  EXPECT_TRUE(host.Tcp(id)->Done());
  host.CloseUdp(s);
  EXPECT_FALSE(host.ReadUdp(s));
}

// Many idle connections cost nothing per packet: one segment for one of
// them runs and wakes only that one, a timer pass runs only the due ones,
// and connections in TIME_WAIT leave by their deadline, not by a scan.
TEST(HostStack, WorkPerPacketIsBoundedByTheConnectionsItTouches) {
  constexpr int kIdle = 2000;
  HostStack host(TwoFamilies());
  Time now{};
  const auto remote = MustParseAddrPort("198.51.100.7:80");
  std::vector<HostStack::Id> ids;
  for (int i = 0; i < kIdle; ++i) ids.push_back(*host.Connect(remote, now));

  // The far side: one passive endpoint per connection, by the host's port.
  std::map<uint16_t, std::unique_ptr<TcpEndpoint>> far;
  auto deliver = [&](const std::vector<std::vector<uint8_t>>& to_far) {
    for (auto& p : to_far) {
      auto ip = Ip(p);
      auto seg = *ParseTCP(ip);
      auto& ep = far[seg.src_port];
      if (!ep) {
        ep = std::make_unique<TcpEndpoint>(netip::AddrPort(ip.dst, 80), netip::AddrPort(ip.src, seg.src_port),
                                           TcpOptions{}, 7);
        ep->AcceptSyn(seg, now);
      } else {
        ep->Input(seg, now);
      }
    }
  };
  auto shuttle = [&] {
    for (int i = 0; i < 20; ++i) {
      auto to_far = host.TakeOutput(now);
      deliver(to_far);
      size_t to_host = 0;
      for (auto& [port, ep] : far) {
        for (auto& p : ep->TakeOutput(now)) {
          host.Input(p, now);
          ++to_host;
        }
      }
      if (to_far.empty() && to_host == 0) break;
    }
  };
  shuttle();
  ASSERT_EQ(far.size(), static_cast<size_t>(kIdle));
  for (auto id : ids) ASSERT_TRUE(host.Tcp(id)->Established());
  host.TakeReady();

  // One packet for one connection.
  auto& one = *far.begin()->second;
  HostStack::Id one_id = 0;
  for (auto id : ids)
    if (host.Tcp(id)->Local().Port() == far.begin()->first) one_id = id;
  std::string hi = "hi";
  one.Write({reinterpret_cast<const uint8_t*>(hi.data()), hi.size()});
  auto seg = one.TakeOutput(now);
  ASSERT_EQ(seg.size(), 1u);
  const uint64_t before = host.EndpointVisits();
  host.Input(seg[0], now);
  auto ack = host.TakeOutput(now);
  (void)host.NextTimer();
  host.OnTimer(now);
  EXPECT_LE(host.EndpointVisits() - before, 8u);
  EXPECT_EQ(host.TakeReady(), std::vector<HostStack::Id>{one_id});
  deliver(ack);
  std::vector<uint8_t> buf(8);
  EXPECT_EQ(host.Tcp(one_id)->Read(buf), hi.size());

  // Every connection closes from our side and waits in TIME_WAIT; a timer
  // pass before the wait ends runs none of them, the one after ends all.
  for (auto id : ids) host.Release(id, now);
  shuttle();
  for (auto& [port, ep] : far) ep->Close(now);
  shuttle();
  ASSERT_EQ(host.TcpCount(), static_cast<size_t>(kIdle));
  ASSERT_TRUE(host.NextTimer());
  const uint64_t waiting = host.EndpointVisits();
  now += std::chrono::milliseconds(500);
  host.OnTimer(now);
  host.TakeOutput(now);
  EXPECT_EQ(host.EndpointVisits(), waiting);
  now += std::chrono::seconds(5);
  host.OnTimer(now);
  EXPECT_TRUE(host.TakeOutput(now).empty());
  EXPECT_EQ(host.TcpCount(), 0u);
  EXPECT_FALSE(host.NextTimer());
  EXPECT_LE(host.EndpointVisits() - waiting, 4u * kIdle);
}

}  // namespace
}  // namespace tarvok::lib::netstack
