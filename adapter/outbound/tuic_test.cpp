/*
 * Checks how NewTuic turns options into client and QUIC settings; no test dials. The table test
 * applies one edit at a time to the same valid version 5 options, builds an adapter and reads the
 * result back through QuicConfig and ClientOptionForTest. The second test compares the exact
 * messages of refused options and confirms that an unset stream version is accepted.
 */
#include "adapter/outbound/tuic.h"

#include <gtest/gtest.h>

namespace tarvok::adapter::outbound {
namespace {

namespace tuic = transport::tuic;

// The least a version 5 adapter needs. Token stays empty, since setting it would switch the
// adapter to version 4.
TuicOption Base5() {
  TuicOption o;
  o.Name = "t";
  o.Server = "tuic.test";
  o.Port = 443;
  o.UUID = "00000000-0000-0000-0000-000000000001";
  o.Password = "pw";
  return o;
}

TEST(TuicClient, OptionDefaultsAndAdjustments) {
  struct Case {
    std::string name;
    std::function<void(TuicOption&)> edit;
    std::function<void(const Tuic&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults, version 5", [](TuicOption&) {},
       [](const Tuic& t) {
         const auto& c = t.ClientOptionForTest();
         EXPECT_EQ(c.version, tuic::kVersion5);
         // The default of 100 streams is lowered to 90 for the pool, while the incoming limit is
         // raised by a tenth to 110.
         EXPECT_EQ(c.max_open_streams, 90);
         EXPECT_EQ(t.QuicConfig().streams.max_incoming_bidi, 110u);
         EXPECT_EQ(c.max_udp_relay_packet_size, 1168);  // 1252 capped at the fragment size
         // The frame size keeps the full 1252 plus the 29-byte header; the fragment cap applies to
         // the client option alone.
         EXPECT_EQ(t.QuicConfig().max_datagram_frame_size, 1252u + 29);
         EXPECT_EQ(t.QuicConfig().keep_alive, 10 * lib::quic::kSecond);
         EXPECT_EQ(t.QuicConfig().tls->next_protos, std::vector<std::string>{"h3"});
         EXPECT_EQ(c.udp_relay_mode, tuic::UdpRelayMode::kNative);
         EXPECT_EQ(c.cwnd, 32);
         // The last byte of the UUID text, 01, lands in the last array element.
         EXPECT_EQ(c.uuid[15], 1);
       }},
      {"token wins over uuid", [](TuicOption& o) { o.Token = "tok"; },
       [](const Tuic& t) {
         const auto& c = t.ClientOptionForTest();
         EXPECT_EQ(c.version, tuic::kVersion4);
         EXPECT_EQ(c.token, tuic::GenTKN("tok"));
         // Version 4 has no fragment cap, so 1252 stays whole, and its header is 27 bytes.
         EXPECT_EQ(c.max_udp_relay_packet_size, 1252);
         EXPECT_EQ(t.QuicConfig().max_datagram_frame_size, 1252u + 27);
         EXPECT_EQ(c.request_timeout, std::chrono::milliseconds(8000));
       }},
      {"frame size capped at 1400", [](TuicOption& o) { o.Token = "tok"; o.MaxDatagramFrameSize = 2000; },
       [](const Tuic& t) {
         EXPECT_EQ(t.QuicConfig().max_datagram_frame_size, 1400u);
         // The payload shrinks with the capped frame: 1400 - 27 = 1373.
         EXPECT_EQ(t.ClientOptionForTest().max_udp_relay_packet_size, 1400 - 27);
       }},
      {"50 streams", [](TuicOption& o) { o.MaxOpenStreams = 50; o.MaxUdpRelayPacketSize = 1000; },
       [](const Tuic& t) {
         // Only the value 100 is lowered, so 50 stays. The incoming limit is 50 + 5 = 55.
         EXPECT_EQ(t.ClientOptionForTest().max_open_streams, 50);
         EXPECT_EQ(t.QuicConfig().streams.max_incoming_uni, 55u);
         // The frame becomes 1000 + 29 and gives back 1000, which is under the cap of 1168.
         EXPECT_EQ(t.ClientOptionForTest().max_udp_relay_packet_size, 1000);
       }},
      {"QUIC in upper case is native", [](TuicOption& o) { o.UdpRelayMode = "QUIC"; },
       [](const Tuic& t) { EXPECT_EQ(t.ClientOptionForTest().udp_relay_mode, tuic::UdpRelayMode::kNative); }},
      {"quic", [](TuicOption& o) { o.UdpRelayMode = "quic"; },
       [](const Tuic& t) { EXPECT_EQ(t.ClientOptionForTest().udp_relay_mode, tuic::UdpRelayMode::kQuic); }},
      {"ip replaces the address, not the name", [](TuicOption& o) { o.Ip = "192.0.2.7"; },
       [](const Tuic& t) {
         EXPECT_EQ(t.Addr(), "192.0.2.7:443");
         EXPECT_EQ(t.QuicConfig().tls->server_name, "tuic.test");
       }},
      {"negative heartbeat", [](TuicOption& o) { o.HeartbeatInterval = -5; },
       [](const Tuic& t) { EXPECT_EQ(t.QuicConfig().keep_alive, 10 * lib::quic::kSecond); }},
      {"disable-sni skips verification", [](TuicOption& o) { o.DisableSni = true; },
       [](const Tuic& t) {
         EXPECT_TRUE(t.QuicConfig().tls->server_name.empty());
         EXPECT_TRUE(t.QuicConfig().tls->insecure_skip_verify);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuicOption o = Base5();
    c.edit(o);
    auto t = NewTuic(o);
    // ASSERT leaves the whole test, so a case that fails to build also skips the later ones; a
    // failed EXPECT does not.
    ASSERT_TRUE(t) << t.error().Message();
    c.check(**t);
    EXPECT_EQ((*t)->Type(), constant::AdapterType::kTuic);
    EXPECT_TRUE((*t)->SupportUDP());
  }
}

TEST(TuicClient, RefusedOptions) {
  TuicOption v3 = Base5();
  v3.UDPOverStreamVersion = 3;  // checked even with udp-over-stream off
  auto t = NewTuic(v3);
  ASSERT_FALSE(t);
  // This message carries the address, whereas the UUID message below carries the adapter's name.
  EXPECT_EQ(t.error().Message(), "tuic tuic.test:443 unknown udp over stream protocol version: 3");

  TuicOption bad = Base5();
  bad.UUID = "not-a-uuid";
  t = NewTuic(bad);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "tuic t: \"uuid\" is not a UUID");

  // Zero stands for unset and is turned into version 1 before the range check.
  TuicOption zero = Base5();
  zero.UDPOverStreamVersion = 0;
  EXPECT_TRUE(NewTuic(zero));
}

}  // namespace
}  // namespace tarvok::adapter::outbound
