/*
 * Checks how the "vless" outbound settles its options and encodes destinations; no test here
 * dials. The option tests start from one valid option, change the fields under test, build the
 * adapter with NewVless and read the outcome back from the adapter or its client. The destination
 * test needs no adapter: it changes one metadata record step by step and passes it to
 * ParseVlessAddr.
 */
#include "adapter/outbound/vless.h"

#include <gtest/gtest.h>

#include "constant/metadata.h"

namespace tarvok::adapter::outbound {
namespace {

VlessOption Option() {
  VlessOption o;
  o.Name = "vl";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  return o;
}

TEST(VlessClient, FlowIsCutToTheVisionLiteral) {
  const std::string vision(transport::vless::kFlowVision);
  struct Case {
    std::string flow;
    std::string error;     // empty: built
    bool vision = false;   // add-ons with the Vision flow
  };
  // A "-udp443" suffix is accepted but must not reach the add-ons, which carry the bare literal.
  // "none" is not refused: like the empty flow, it builds a client without add-ons.
  const Case cases[] = {
      {vision, "", true},
      {vision + "-udp443", "", true},
      {"xtls-qmvt-VISION", "unsupported xtls flow type: xtls-qmvt-VISION"},
      {"xtls-rprx-vision", "unsupported xtls flow type: xtls-rprx-vision"},
      {"none", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto o = Option();
    o.Flow = c.flow;
    auto v = NewVless(o);
    if (!c.error.empty()) {
      ASSERT_FALSE(v) << c.flow;
      EXPECT_EQ(v.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(v) << c.flow << ": " << v.error().Message();
    const auto& addons = (*v)->VlessClient().ClientAddons();
    EXPECT_EQ(addons.has_value(), c.vision) << c.flow;
    if (addons) {
      EXPECT_EQ(addons->Flow, vision);
    }
  }
}

TEST(VlessClient, PacketEncodings) {
  struct Case {
    std::string name;
    std::string encoding;
    bool packet_addr, xudp;
    bool want_packet_addr, want_xudp;
  };
  // The encoding string outranks the flags: "packet" with xudp set ends as packet address alone.
  // With no encoding and both flags set, XUDP wins. Each row ends with exactly one of the two on.
  const Case cases[] = {
      {"nothing set: XUDP", "", false, false, false, true},
      {"packet beats xudp", "packet", false, true, true, false},
      {"packetaddr", "packetaddr", false, false, true, false},
      {"packet-addr with xudp: XUDP", "", true, true, false, true},
      {"packet-addr alone", "", true, false, true, false},
      {"other encoding: XUDP", "xudp", false, false, false, true},
  };
  for (const auto& c : cases) {
    auto o = Option();
    o.PacketEncoding = c.encoding;
    o.PacketAddr = c.packet_addr;
    o.XUDP = c.xudp;
    auto v = NewVless(o);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ((*v)->Option().PacketAddr, c.want_packet_addr) << c.name;
    EXPECT_EQ((*v)->Option().XUDP, c.want_xudp) << c.name;
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.want_xudp) << c.name;
  }
}

TEST(VlessClient, Destinations) {
  constant::Metadata m;
  m.NetWork = constant::NetWork::kTCP;
  m.DstIP = lib::netip::MustParseAddr("1.2.3.4");
  m.DstPort = 443;
  // The second argument asks for mux but counts for UDP alone: the same value gives Mux false here
  // and true once the network is UDP.
  auto ip = ParseVlessAddr(m, true);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->AddrType, transport::vless::kAddrTypeIPv4);
  EXPECT_FALSE(ip->Mux) << "TCP is never mux";
  // DstIP is still set, so the domain type below shows that the host takes precedence.
  m.Host = "example.com";
  auto named = ParseVlessAddr(m, false);
  EXPECT_EQ(named->AddrType, transport::vless::kAddrTypeDomain);
  // One length byte plus the 11 characters of "example.com".
  EXPECT_EQ(named->Addr.size(), 12u);
  m.NetWork = constant::NetWork::kUDP;
  EXPECT_TRUE(ParseVlessAddr(m, true)->Mux);
  // No host and no IP: an empty domain.
  constant::Metadata empty;
  EXPECT_EQ(ParseVlessAddr(empty, false)->Addr, std::vector<uint8_t>{0});
  // The length has to fit in one byte, so 255 is the longest name and 256 fails.
  empty.Host = std::string(256, 'a');
  EXPECT_FALSE(ParseVlessAddr(empty, false));
  // A mapped IPv4 address stays 16 bytes.
  constant::Metadata mapped;
  mapped.DstIP = lib::netip::MustParseAddr("::ffff:1.2.3.4");
  EXPECT_EQ(ParseVlessAddr(mapped, false)->AddrType, transport::vless::kAddrTypeIPv6);
}

}  // namespace
}  // namespace tarvok::adapter::outbound
