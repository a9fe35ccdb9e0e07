#include "listener/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "common/net/tcp.h"
#include "common/testutil/peer.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/test_util.h"
#include "listener/http/testing.h"
#include "listener/vmess/testing.h"

namespace tarvok::listener {
namespace {

using common::net::Address;

Address Loopback(uint16_t port, const char* net = "tcp") {
  return Address::IP(net, lib::netip::MustParseAddr("127.0.0.1"), port);
}

// A port free for TCP and UDP right now, from a socket closed at once.
uint16_t FreePort() { return common::testutil::FreeTCPAndUDPPort(); }

bool BindOnce(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Closed listeners release their socket on their own executor: allow a
// bounded moment for it.
bool CanBindTCP(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (BindOnce(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ListenerManager, AddressRules) {
  EXPECT_EQ(genAddr("192.168.1.2", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(genAddr("*", 7890, true), ":7890");
  EXPECT_EQ(genAddr("::1", 7890, true), "::1:7890");
  EXPECT_EQ(genAddr("[::1]", 7890, true), "[::1]:7890");
  EXPECT_TRUE(portIsZero("::1:7890"));
  EXPECT_TRUE(portIsZero("127.0.0.1:0"));
  EXPECT_TRUE(portIsZero("127.0.0.1:"));
  EXPECT_FALSE(portIsZero(":7890"));
  EXPECT_FALSE(portIsZero("[::1]:7890"));
}

TEST(ListenerManager, FixedKindsStartStopAndReport) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  SetAllowLan(false);
  uint16_t http = FreePort(), socks = FreePort(), redir = FreePort(), tp = FreePort(), mixed = FreePort();
  ReCreateHTTP(http, tunnel);
  ReCreateSocks(socks, tunnel);
  ReCreateRedir(redir, tunnel);
  ReCreateTProxy(tp, tunnel);
  ReCreateMixed(mixed, tunnel);
  auto p = GetPorts();
  EXPECT_EQ(p.Port, http);
  EXPECT_EQ(p.SocksPort, socks);
  EXPECT_EQ(p.RedirPort, redir);  // TCP side runs, the transparent UDP side cannot
  EXPECT_EQ(p.TProxyPort, 0);
  EXPECT_TRUE(CanBindTCP(tp));    // the failed transparent-proxy start left nothing open
  EXPECT_EQ(p.MixedPort, mixed);
  auto json = p.ToJSON();
  EXPECT_EQ(json.at("port").as_int64(), http);
  EXPECT_EQ(json.at("ss-config").as_string(), "");

  // Same port again keeps the kind; port 0 turns it off and frees the port.
  ReCreateHTTP(http, tunnel);
  EXPECT_EQ(GetPorts().Port, http);
  ReCreateHTTP(0, tunnel);
  EXPECT_EQ(GetPorts().Port, 0);
  EXPECT_TRUE(CanBindTCP(http));

  // Allow-LAN changes the address, so the kind is reopened on all addresses.
  SetAllowLan(true);
  SetBindAddress("*");
  ReCreateMixed(mixed, tunnel);
  EXPECT_EQ(GetPorts().MixedPort, mixed);
  SetAllowLan(false);

  StopListener();
  p = GetPorts();
  EXPECT_EQ(p.Port + p.SocksPort + p.RedirPort + p.TProxyPort + p.MixedPort, 0);
  EXPECT_TRUE(CanBindTCP(socks));
  EXPECT_TRUE(CanBindTCP(mixed));
}

TEST(ListenerManager, ShadowSocksKindFollowsItsURL) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  const uint16_t port = FreePort();
  const std::string url = "ss://aes-128-gcm:ss-pass-4711@127.0.0.1:" + std::to_string(port);
  ReCreateShadowSocks(url, tunnel);
  auto text = GetPorts().ShadowSocksConfig;
  EXPECT_NE(text.find("aes-128-gcm"), std::string::npos) << text;
  // What is reported is shown to people: the password stays hidden.
  EXPECT_EQ(text.find("ss-pass-4711"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("Password":"******")"), std::string::npos) << text;
  EXPECT_EQ(boost::json::serialize(GetPorts().ToJSON()).find("ss-pass-4711"), std::string::npos);
  EXPECT_FALSE(CanBindTCP(port));
  ReCreateShadowSocks(url, tunnel);  // same settings: kept
  EXPECT_EQ(GetPorts().ShadowSocksConfig, text);
  ReCreateShadowSocks("ss://chacha20-ietf-poly1305:pw@127.0.0.1:" + std::to_string(port), tunnel);
  EXPECT_NE(GetPorts().ShadowSocksConfig.find("chacha20"), std::string::npos);
  ReCreateShadowSocks("ss://[bad", tunnel);  // unparsable: off
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
  EXPECT_TRUE(CanBindTCP(port));
  ReCreateShadowSocks("ss://no-such-cipher:pw@127.0.0.1:" + std::to_string(port), tunnel);
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
  ReCreateShadowSocks(url, tunnel);
  StopListener();
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
}

// What the fixed VMess server makes of one connection of user alice's id
// with alterId 1 (the legacy header): the record the dispatcher got.
std::shared_ptr<constant::Metadata> OneVmessRequest(testing::DirectTunnel& tunnel, uint16_t port,
                                                    const std::string& id, int alter_id) {
  namespace asio = boost::asio;
  const size_t before = tunnel.Count();
  lib::runtime::testing::RunOn(
      lib::runtime::Runtime::Default().Next(),
      [](uint16_t port, std::string id, int alter_id) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto dial = common::net::DialTCP(ex, common::net::Address::IP("tcp", "127.0.0.1", port));
        auto raw = co_await std::move(dial);
        if (!raw) co_return;
        (void)(*raw)->SetDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(10));
        auto conn = vmess::testing::NewClientConn(*raw, {.id = id, .alter_id = alter_id, .port = 1});
        if (!conn) co_return;
        std::string hello = "hello";
        auto w = (*conn)->Write(std::as_bytes(std::span(hello)));
        (void)co_await std::move(w);
        std::vector<std::byte> buf(16);
        // The dispatcher's dial to port 1 fails: the read ends.
        auto r = (*conn)->Read(buf);
        (void)co_await std::move(r);
        (void)(*conn)->Close();
      }(port, id, alter_id));
  auto records = tunnel.Records();
  return records.size() > before ? records.back() : nullptr;
}

TEST(ListenerManager, VmessKindFollowsItsURL) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  const uint16_t port = FreePort();
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const std::string url = "vmess://alice:" + id + "@127.0.0.1:" + std::to_string(port);
  ReCreateVmess(url, tunnel);
  auto text = GetPorts().VmessConfig;
  EXPECT_NE(text.find("alice"), std::string::npos) << text;
  // The record is shown to people: the user id stays out of it.
  EXPECT_EQ(text.find(id), std::string::npos) << text;
  EXPECT_FALSE(CanBindTCP(port));
  auto legacy = OneVmessRequest(*tunnel, port, id, 1);
  ASSERT_NE(legacy, nullptr);
  EXPECT_EQ(legacy->InUser, "alice");
  EXPECT_EQ(legacy->InName, "DEFAULT-VMESS");
  auto aead = OneVmessRequest(*tunnel, port, id, 0);
  ASSERT_NE(aead, nullptr);
  EXPECT_EQ(aead->InUser, "alice");

  ReCreateVmess(url, tunnel);  // same settings: kept
  EXPECT_EQ(GetPorts().VmessConfig, text);
  ReCreateVmess("vmess://bob:" + id + "@127.0.0.1:" + std::to_string(port), tunnel);
  EXPECT_NE(GetPorts().VmessConfig.find("bob"), std::string::npos);
  ReCreateVmess("vmess://[bad", tunnel);  // unparsable: off
  EXPECT_EQ(GetPorts().VmessConfig, "");
  EXPECT_TRUE(CanBindTCP(port));
  ReCreateVmess(url, tunnel);
  EXPECT_NE(GetPorts().VmessConfig, "");
  ReCreateVmess("", tunnel);
  EXPECT_EQ(GetPorts().VmessConfig, "");
  ReCreateVmess(url, tunnel);
  StopListener();
  EXPECT_EQ(GetPorts().VmessConfig, "");
  EXPECT_TRUE(CanBindTCP(port));
}

TEST(ListenerManager, TuicKindKeepsReplacesAndStops) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  config::TuicServer wanted;
  wanted.Enable = true;
  wanted.Listen = "127.0.0.1:0";
  wanted.Token = {"tok"};
  ReCreateTuic(wanted, tunnel);
  auto running = GetTuicConf();
  EXPECT_TRUE(running.Enable);
  // The stored record has its defaults filled in.
  EXPECT_EQ(running.MaxIdleTime, 15000);
  EXPECT_EQ(running.AuthenticationTimeout, 1000);
  EXPECT_EQ(running.CWND, 32);
  EXPECT_EQ(running.MaxUdpRelayPacketSize, 1400 - 27);
  // The stored record itself is kept as it runs ...
  ReCreateTuic(running, tunnel);
  EXPECT_EQ(GetTuicConf().String(), running.String());
  // ... a record that differs restarts it; disabled stops it.
  auto other = running;
  other.Token = {"other"};
  ReCreateTuic(other, tunnel);
  EXPECT_EQ(GetTuicConf().Token, std::vector<std::string>{"other"});
  other.Enable = false;
  ReCreateTuic(other, tunnel);
  EXPECT_FALSE(GetTuicConf().Enable);
  // A record that cannot start leaves nothing running.
  auto bad = wanted;
  bad.Users["not-a-uuid"] = "pw";
  ReCreateTuic(bad, tunnel);
  EXPECT_FALSE(GetTuicConf().Enable);
  ReCreateTuic(wanted, tunnel);
  StopListener();
  EXPECT_FALSE(GetTuicConf().Enable);
}

TEST(ListenerManager, SocksWithBusyUDPSideLeavesNothingOpen) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  SetAllowLan(false);
  uint16_t port = FreePort();
  auto busy = common::net::ListenUDP(lib::runtime::Runtime::Default().Next(), Loopback(port, "udp"));
  ASSERT_TRUE(busy);
  ReCreateSocks(port, tunnel);
  EXPECT_EQ(GetPorts().SocksPort, 0);
  EXPECT_TRUE(CanBindTCP(port));
  (void)(*busy)->Close();
  StopListener();
}

TEST(ListenerManager, PatchTunnelKeepsStopsStarts) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  auto addr = fmt::format("127.0.0.1:{}", FreePort());
  std::vector<Forward> both = {{"tcp", addr, "10.0.0.53:53", "a/b"}, {"udp", addr, "10.0.0.53:53", "a/b"}};
  PatchTunnel(both, tunnel);
  EXPECT_EQ(RunningForwards().size(), 2u);
  PatchTunnel(both, tunnel);  // unchanged, a proxy name with "/" included
  EXPECT_EQ(RunningForwards().size(), 2u);
  PatchTunnel({both[0]}, tunnel);
  auto running = RunningForwards();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0], both[0]);
  // A bad target is logged and not kept; the port is free again.
  auto bad_addr = fmt::format("127.0.0.1:{}", FreePort());
  PatchTunnel({both[0], {"tcp", bad_addr, "10.0.0.53", ""}}, tunnel);
  EXPECT_EQ(RunningForwards().size(), 1u);
  EXPECT_TRUE(CanBindTCP(lib::netip::MustParseAddrPort(bad_addr).Port()));
  PatchTunnel({}, tunnel);
  EXPECT_TRUE(RunningForwards().empty());
  EXPECT_TRUE(CanBindTCP(lib::netip::MustParseAddrPort(addr).Port()));
}

class FakeConfig : public constant::InboundConfig {
 public:
  explicit FakeConfig(std::string text) : text_(std::move(text)) {}
  bool Equal(const constant::InboundConfig& o) const override {
    auto* f = dynamic_cast<const FakeConfig*>(&o);
    return f != nullptr && f->text_ == text_;
  }
  std::string Name() const override { return text_; }

 private:
  std::string text_;
};

class FakeInbound : public constant::InboundListener {
 public:
  FakeInbound(std::string cfg, bool fail) : cfg_(std::make_shared<FakeConfig>(cfg)), fail_(fail) {}
  std::string Address() const override { return ""; }
  lib::runtime::Status Close() override {
    ++closes;
    return {};
  }
  std::shared_ptr<const constant::InboundConfig> Config() const override { return cfg_; }
  lib::runtime::Status Listen(std::shared_ptr<constant::Tunnel>) override {
    ++listens;
    if (fail_) return lib::runtime::Fail("address already in use");
    return {};
  }
  std::string Name() const override { return "x"; }
  std::string RawAddress() const override { return ""; }
  int listens = 0;
  int closes = 0;

 private:
  std::shared_ptr<FakeConfig> cfg_;
  bool fail_;
};

TEST(ListenerManager, PatchInboundListenersRules) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  auto a1 = std::make_shared<FakeInbound>("a", false);
  auto b1 = std::make_shared<FakeInbound>("b", false);
  PatchInboundListeners({{"a", a1}, {"b", b1}}, tunnel, true);
  EXPECT_EQ(InboundNames(), (std::vector<std::string>{"a", "b"}));

  // Equal configuration: the old one stays, the new one is never opened.
  auto a2 = std::make_shared<FakeInbound>("a", false);
  PatchInboundListeners({{"a", a2}}, tunnel, false);
  EXPECT_EQ(a2->listens, 0);
  EXPECT_EQ(a1->closes, 0);
  EXPECT_EQ(InboundNames().size(), 2u);  // drop_old off keeps "b"

  // A changed inbound whose start fails: old closed, new closed, name gone.
  auto a3 = std::make_shared<FakeInbound>("a-changed", true);
  PatchInboundListeners({{"a", a3}, {"b", b1}}, tunnel, true);
  EXPECT_EQ(a1->closes, 1);
  EXPECT_EQ(a3->closes, 1);
  EXPECT_EQ(InboundNames(), (std::vector<std::string>{"b"}));

  PatchInboundListeners({}, tunnel, true);
  EXPECT_EQ(b1->closes, 1);
  EXPECT_TRUE(InboundNames().empty());
}

}  // namespace
}  // namespace tarvok::listener
