/*
 * Checks the mieru adapter from the outside: the messages for bad options, the config that reaches
 * the client, and the error of a dial that cannot connect. The tests start from the same valid
 * options and change what they examine. The first two only build adapters and need no worker; the
 * last one dials on a worker's executor and closes the adapter to stop the client.
 */
#include "adapter/outbound/mieru.h"

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "constant/metadata.h"

namespace tarvok::adapter::outbound {
namespace {

namespace net = common::net;
using net::testing::Await;
using net::testing::Worker;

// Passes ValidateMieruClientOption as it stands, with Port set and PortRange empty, so a change in
// a test is the sole cause of a validation failure.
MieruOption Valid() {
  MieruOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = 8964;
  o.Transport = "TCP";
  o.UserName = "alice";
  o.Password = "secret";
  return o;
}

// The first case breaks name and server together and expects the name message, which pins the
// order of those checks. "tcp" in lower case shows that the transport is compared exactly.
TEST(MieruClient, ValidationTableInOrderAndNested) {
  struct Case {
    std::function<void(MieruOption&)> change;
    std::string message;
  } cases[] = {
      {[](MieruOption& o) { o.Name.clear(); o.Server.clear(); }, "name is empty"},
      {[](MieruOption& o) { o.Server.clear(); }, "server is empty"},
      {[](MieruOption& o) { o.Port = 0; }, "either port or port-range must be set"},
      {[](MieruOption& o) { o.PortRange = "1-2"; }, "port and port-range cannot be set at the same time"},
      {[](MieruOption& o) { o.Port = 65536; }, "port must be between 1 and 65535"},
      {[](MieruOption& o) { o.Port = 0; o.PortRange = "2000"; }, "invalid port-range format"},
      {[](MieruOption& o) { o.Port = 0; o.PortRange = "0-100"; }, "begin port must be between 1 and 65535"},
      {[](MieruOption& o) { o.Port = 0; o.PortRange = "100-70000"; }, "end port must be between 1 and 65535"},
      {[](MieruOption& o) { o.Port = 0; o.PortRange = "2010-2000"; },
       "begin port must be less than or equal to end port"},
      {[](MieruOption& o) { o.Transport = "tcp"; }, "transport must be TCP"},
      {[](MieruOption& o) { o.UserName.clear(); }, "username is empty"},
      {[](MieruOption& o) { o.Password.clear(); }, "password is empty"},
      {[](MieruOption& o) { o.Multiplexing = "MULTIPLEXING_MAX"; }, "invalid multiplexing level: MULTIPLEXING_MAX"},
      {[](MieruOption& o) { o.HandshakeMode = "HANDSHAKE_FAST"; }, "invalid handshake mode: HANDSHAKE_FAST"},
  };
  for (const Case& c : cases) {
    MieruOption o = Valid();
    c.change(o);
    auto m = NewMieru(o);
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().Message(),
              "failed to build mieru client config: failed to validate mieru option: " + c.message);
  }
}

TEST(MieruClient, PortRangeAndNamesReachTheClient) {
  MieruOption o = Valid();
  // Port has to be cleared, since a port and a range together are refused.
  o.Port = 0;
  o.PortRange = "2000-2010";
  o.Multiplexing = "MULTIPLEXING_HIGH";
  o.HandshakeMode = "HANDSHAKE_NO_WAIT";
  o.UDP = true;
  auto m = NewMieru(o);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Addr(), "127.0.0.1:2000");
  EXPECT_EQ((*m)->Type(), constant::AdapterType::kMieru);
  EXPECT_TRUE((*m)->SupportUDP());
  EXPECT_TRUE((*m)->SupportUOT());
  auto c = (*m)->Client()->Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PortBegin, 2000);
  EXPECT_EQ(c->PortEnd, 2010);
  EXPECT_EQ(c->Level, transport::mieru::Multiplexing::kHigh);
  EXPECT_EQ(c->Mode, transport::mieru::HandshakeMode::kNoWait);
  // Building the adapter only stores the config; the client is left for the first dial to start.
  EXPECT_FALSE((*m)->Client()->IsRunning());

  MieruOption v6 = Valid();
  v6.Server = "::1";
  v6.Multiplexing.clear();
  auto m6 = NewMieru(v6);
  ASSERT_TRUE(m6);
  EXPECT_EQ((*m6)->Addr(), "[::1]:8964");
  EXPECT_EQ((*m6)->Client()->Load()->Level, transport::mieru::Multiplexing::kDefault);
  // Signs and trailing text as a %d-%d scan takes them.
  auto r = BeginAndEndPortFromPortRange("+10-20abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair{10, 20}));
}

TEST(MieruClient, DialFailureNamesTheDestination) {
  Worker w;
  uint16_t port = 0;
  {
    // Binds a port the system picks, notes it and closes it again, so that nothing should be
    // listening there when the adapter dials.
    auto l = net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
    ASSERT_TRUE(l);
    port = (*l)->Addr().Port();
    (void)(*l)->Close();
  }
  MieruOption o = Valid();
  o.Port = port;
  auto proxy = NewMieru(o);
  ASSERT_TRUE(proxy);
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "a.test";
  m->DstPort = 80;
  auto dial = Await(w.ex(), (*proxy)->DialContext({}, m));
  ASSERT_FALSE(dial);
  // Only the prefix is compared because the cause after it comes from the client. The prefix names
  // the destination, not the server, and shows that the dial got past starting the client.
  EXPECT_TRUE(dial.error().Message().starts_with("dial to a.test:80 failed: ")) << dial.error().Message();
  // The client started with the dial and stays running until Close.
  EXPECT_TRUE((*proxy)->Close());
}

}  // namespace
}  // namespace tarvok::adapter::outbound
