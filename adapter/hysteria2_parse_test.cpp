/*
 * Checks Hysteria2 entries from configuration to client settings: the first test covers what is
 * accepted and the error text for what is not, the second the defaults, limits and unit
 * conversions in the finished settings.
 */
#include <gtest/gtest.h>

#include "adapter/outbound/hysteria2.h"
#include "adapter/parse_testing.h"

namespace tarvok::adapter {
namespace {

const std::string kHead = R"({"name":"h","type":"hysteria2","server":"127.0.0.1",)";

TEST(ParseProxy, Hysteria2EntriesAndConstructorErrors) {
  std::string ports29;
  // Builds 1000 to 1028 as 29 separate ports. Each counts as a range, which is one more than the
  // 28 allowed.
  for (int i = 0; i < 29; ++i) ports29 += (i ? "," : "") + std::to_string(1000 + i);
  // The obfs cases also fix the order of checks: an unknown type without a password reports the
  // missing password, and the type is judged only once one is given. Type names are
  // case-sensitive.
  const std::vector<testing::ParseCase> cases = {
      {kHead + R"("port":443})", ""},
      {kHead + R"("port":443,"obfs":"salamander","obfs-password":"x","up":"100 Mbps","down":"50"})", ""},
      {kHead + R"("port":443,"obfs":"salamander"})", "missing obfs password"},
      {kHead + R"("port":443,"obfs":"Salamander","obfs-password":"x"})", "unknown obfs type: Salamander"},
      {kHead + R"("port":443,"obfs":"other"})", "missing obfs password"},
      {kHead + R"("port":0})", "invalid port"},
      {kHead + R"("port":443,"up":"fast"})", "invalid up: invalid bandwidth: fast"},
      {kHead + R"("port":443,"down":"10 kbps"})", "invalid down: invalid bandwidth: 10 kbps"},
      {kHead + R"("port":443,"hop-interval":-1})", "invalid hop-interval: -1 is negative"},
      {kHead + R"("port":443,"udp-mtu":-5})", "invalid udp-mtu: -5 is negative"},
      {kHead + R"("port":443,"ports":")" + ports29 + R"("})",
       "intRanges error, too many ranges to use, maximum support 28 ranges"},
      {R"({"type":"hysteria2","server":"127.0.0.1","port":443})", "key 'name' missing"},
  };
  testing::ExpectParses(cases, constant::AdapterType::kHysteria2);
}

TEST(Hysteria2Adapter, Settings) {
  struct Case {
    // Changes just the options a case is about; the rest keep their defaults.
    std::function<void(outbound::Hysteria2Option&)> set;
    std::string ports;
    int hop_seconds;
    size_t mtu;
    uint64_t up;
  } cases[] = {
      {[](auto& o) { o.Ports = "20000-20010"; },
       "20000,20001,20002,20003,20004,20005,20006,20007,20008,20009,20010", 30, 1197, 0},
      {[](auto& o) {
         o.Port = 443;
         o.Ports = "443";
         o.HopInterval = 2;
       },
       "443", 5, 1197, 0},
      {[](auto& o) {
         o.Port = 443;
         o.HopInterval = 2;
         o.UdpMTU = 1400;
         o.Up = "100 Mbps";
       },
       "", 30, 1400, 12'500'000},
  };
  for (const auto& c : cases) {
    outbound::Hysteria2Option o;
    o.Name = "h";
    o.Server = "127.0.0.1";
    c.set(o);
    auto h = outbound::NewHysteria2(o);
    ASSERT_TRUE(h) << h.error().Message();
    const auto& s = (*h)->ClientSettings();
    EXPECT_EQ(s.ports, c.ports);
    EXPECT_EQ(s.hop_interval, std::chrono::seconds(c.hop_seconds));
    EXPECT_EQ(s.udp_mtu, c.mtu);
    EXPECT_EQ(s.send_bps, c.up);
    EXPECT_EQ(s.quic->tls->next_protos, std::vector<std::string>{"h3"});
    EXPECT_EQ(s.quic->streams.max_connection_window, 20u << 20);
    // TLS 1.3, the lowest version QUIC permits.
    EXPECT_EQ(s.quic->tls->min_version, 0x0304);
  }
}

}  // namespace
}  // namespace tarvok::adapter
