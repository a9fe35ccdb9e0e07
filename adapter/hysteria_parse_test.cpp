/*
 * Checks how a hysteria proxy entry becomes an adapter, from two sides. One table feeds JSON text
 * to the parser and gives the error text expected; the other fills the option struct directly,
 * builds the adapter and reads back the client settings derived from it. A last block checks what
 * the adapter reports about itself.
 */
#include <gtest/gtest.h>

#include "adapter/outbound/hysteria.h"
#include "adapter/parse_testing.h"

namespace tarvok::adapter {
namespace {

// Left open after its trailing comma, so a case appends its remaining keys and the closing brace.
const std::string kHead = R"({"name":"h","type":"hysteria","server":"127.0.0.1","port":443,)";

TEST(ParseProxy, HysteriaEntriesAndConstructorErrors) {
  // An up value of 0 is expected to fail just as an unreadable word does. The last case spells out
  // its own object because kHead would supply the port it has to lack.
  const std::vector<testing::ParseCase> cases = {
      {kHead + R"("up":"100","down":"50"})", ""},
      {kHead + R"("up":"100 Mbps","down":"50","obfs":"x","protocol":"wechat-video","fast-open":true})", ""},
      {kHead + R"("down":"50"})", "key 'up' missing"},
      {kHead + R"("up":"fast","down":"50"})", "invaild upload speed: fast"},
      {kHead + R"("up":"0","down":"50"})", "invaild upload speed: 0"},
      {kHead + R"("up":"100","down":"slow"})", "invaild download speed: slow"},
      {kHead + R"("up":"100","down":"50","up-speed":-1})", "invalid up-speed: -1 is negative"},
      {kHead + R"("up":"100","down":"50","hop-interval":-3})", "invalid hop-interval: -3 is negative"},
      {kHead + R"("up":"100","down":"50","auth":"!!"})", "illegal base64 data in auth"},
      {R"({"name":"h","type":"hysteria","server":"127.0.0.1","up":"1","down":"1"})", "invalid port"},
  };
  testing::ExpectParses(cases, constant::AdapterType::kHysteria);
}

TEST(HysteriaAdapter, Settings) {
  struct Case {
    std::function<void(outbound::HysteriaOption&)> set;
    // Bytes per second: a bare 100 counts as megabits, so 100 * 1,000,000 / 8 = 12,500,000, while
    // "100 MBps" gives 100,000,000. UpSpeed outranks Up: 20 gives 2,500,000 although Up is 100.
    uint64_t send, recv;
    // By default an initial window is a tenth of its maximum, rounded down: 67108864 gives
    // 6710886. ReceiveWindowConn moves both stream windows to its value and leaves the connection
    // windows alone.
    uint64_t stream_init, stream_max, conn_init, conn_max;
    std::string protocol;
    std::string auth;
  } cases[] = {
      {[](auto&) {}, 12'500'000, 6'250'000, 1572864, 15728640, 6710886, 67108864, "udp", ""},
      {[](auto& o) { o.UpSpeed = 20; }, 2'500'000, 6'250'000, 1572864, 15728640, 6710886, 67108864, "udp", ""},
      {[](auto& o) { o.Up = "100 MBps"; }, 100'000'000, 6'250'000, 1572864, 15728640, 6710886, 67108864, "udp", ""},
      {[](auto& o) { o.ReceiveWindowConn = 4194304; }, 12'500'000, 6'250'000, 4194304, 4194304, 6710886, 67108864,
       "udp", ""},
      {[](auto& o) {
         // ObfsProtocol is expected to win over Protocol, and the decoded Auth over AuthString.
         o.Protocol = "udp";
         o.ObfsProtocol = "wechat-video";
         o.Auth = "aGk=";
         o.AuthString = "ignored";
       },
       12'500'000, 6'250'000, 1572864, 15728640, 6710886, 67108864, "wechat-video", "hi"},
      {[](auto& o) { o.AuthString = "plain"; }, 12'500'000, 6'250'000, 1572864, 15728640, 6710886, 67108864, "udp",
       "plain"},
  };
  for (const auto& c : cases) {
    outbound::HysteriaOption o;
    o.Name = "h";
    o.Server = "127.0.0.1";
    o.Port = 443;
    o.Up = "100";
    o.Down = "50";
    // Runs after the baseline is filled in, which would otherwise overwrite the case's fields.
    c.set(o);
    auto h = outbound::NewHysteria(o);
    ASSERT_TRUE(h) << h.error().Message();
    const auto& s = (*h)->ClientSettings();
    EXPECT_EQ(s.send_bps, c.send);
    EXPECT_EQ(s.recv_bps, c.recv);
    EXPECT_EQ(s.quic->streams.initial_stream_window, c.stream_init);
    EXPECT_EQ(s.quic->streams.max_stream_window, c.stream_max);
    EXPECT_EQ(s.quic->streams.initial_connection_window, c.conn_init);
    EXPECT_EQ(s.quic->streams.max_connection_window, c.conn_max);
    EXPECT_EQ(s.protocol, c.protocol);
    EXPECT_EQ(std::string(s.auth.begin(), s.auth.end()), c.auth);
    EXPECT_EQ(s.hop_interval, std::chrono::seconds(10));
    EXPECT_EQ(s.quic->tls->next_protos, std::vector<std::string>{"hysteria"});
  }
  outbound::HysteriaOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.Up = o.Down = "1";
  o.FastOpen = true;
  o.DialerProxy = "other";
  auto h = outbound::NewHysteria(o).value();
  EXPECT_TRUE(h->ProxyInfo().TFO);
  EXPECT_EQ(h->ProxyInfo().DialerProxy, "other");
  EXPECT_FALSE(h->SupportUOT());
}

}  // namespace
}  // namespace tarvok::adapter
