#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "adapter/outbound/builtin.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/net/wrappers.h"
#include "lib/runtime/runtime.h"

namespace tarvok::adapter::outbound {
namespace {

namespace net = common::net;
using net::testing::Await;

boost::asio::awaitable<Status> Resolve(std::shared_ptr<Base> b,
                                       std::shared_ptr<constant::Metadata> m) {
  auto aw = b->ResolveUDP(lib::runtime::Context::Background(), m);
  co_return co_await std::move(aw);
}

TEST(Base, IdIsStableAndDistinctAndFirstInJson) {
  auto a = NewRejectDrop();
  auto b = NewRejectDrop();
  EXPECT_EQ(a->Id(), a->Id());
  EXPECT_NE(a->Id(), b->Id());
  EXPECT_EQ(*a->MarshalJSON(), R"({"id":")" + a->Id() + R"(","type":"RejectDrop"})");
}

TEST(Builtins, TypesAndCapabilities) {
  struct Case {
    std::shared_ptr<Base> a;
    std::string name;
    constant::AdapterType type;
    bool l3;
  };
  const Case cases[] = {
      {NewDirect(), "DIRECT", constant::AdapterType::kDirect, true},
      {NewCompatible(), "COMPATIBLE", constant::AdapterType::kCompatible, true},
      {NewReject(), "REJECT", constant::AdapterType::kReject, false},
      {NewRejectDrop(), "REJECT-DROP", constant::AdapterType::kRejectDrop, false},
      {NewPass(), "PASS", constant::AdapterType::kPass, false},
  };
  constant::Metadata m;
  for (const auto& c : cases) {
    EXPECT_EQ(c.a->Name(), c.name);
    EXPECT_EQ(c.a->Type(), c.type) << c.name;
    EXPECT_EQ(c.a->IsL3Protocol(m), c.l3) << c.name;
    EXPECT_TRUE(c.a->SupportUDP()) << c.name;
    EXPECT_EQ(c.a->Addr(), "") << c.name;
    EXPECT_EQ(c.a->SupportWithDialer(), constant::NetWork::kInvalidNet);
  }
}

TEST(Reject, ResolveUDPFillsUnspecifiedWithoutLookup) {
  net::testing::Worker w;
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  EXPECT_TRUE(Await(w.ex(), Resolve(NewReject(), m)).has_value());
  EXPECT_EQ(m->DstIP.String(), "0.0.0.0");
  EXPECT_EQ(m->Host, "example.com");
}

TEST(Base, ResolveUDPLeavesAKnownAddress) {
  net::testing::Worker w;
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "name.invalid";
  m->DstIP = lib::netip::MustParseAddr("10.0.0.1");
  auto direct = NewDirect();
  // The Base form only fills a missing address.
  EXPECT_TRUE(Await(w.ex(), Resolve(std::static_pointer_cast<Base>(NewPass()), m)).has_value());
  EXPECT_EQ(m->DstIP.String(), "10.0.0.1");
}

TEST(NewConn, WrapsPipesForDeadlinesButNotSockets) {
  net::testing::Worker w;
  auto direct = NewDirect();
  auto [a, b] = net::Pipe(w.ex());
  auto over_pipe = NewConn(a, *direct);
  EXPECT_EQ(over_pipe->Chains().Names(), std::vector<std::string>{"DIRECT"});
  EXPECT_EQ(over_pipe->RemoteDestination(), "");
  auto pair = net::testing::TcpPair(w.ex(), w.ex());
  auto over_tcp = NewConn(pair.client, *direct);
  EXPECT_EQ(over_tcp->Upstream(), pair.client.get());
  EXPECT_EQ(over_tcp->RemoteDestination(), "127.0.0.1");
  (void)pair.client->Close();
  (void)pair.server->Close();
}

TEST(NewPacketConn, LocalAddressesAreDistinct) {
  net::testing::Worker w;
  auto direct = NewDirect();
  auto resolve = [](lib::runtime::Context, std::shared_ptr<constant::Metadata>)
      -> boost::asio::awaitable<Status> { co_return Status{}; };
  auto u1 = *net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0));
  auto u2 = *net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0));
  auto p1 = NewPacketConn(u1, *direct, resolve);
  auto p2 = NewPacketConn(u2, *direct, resolve);
  EXPECT_NE(p1->LocalAddr().String(), p2->LocalAddr().String());
  EXPECT_EQ(p1->LocalAddr().Network(), "DIRECT");
  (void)p1->Close();
  (void)p2->Close();
}

TEST(DirectWithOption, TakesTheBasicKeys) {
  DirectOption o;
  o.Name = "my-direct";
  o.Basic.Interface = "eth9";
  o.Basic.RoutingMark = 7;
  o.Basic.IPVersion = "ipv6-prefer";
  o.Basic.TFO = true;
  auto d = NewDirectWithOption(o);
  EXPECT_EQ(d->Prefer(), constant::DNSPrefer::kIPv6Prefer);
  EXPECT_EQ(d->ProxyInfo().Interface, "eth9");
  EXPECT_EQ(d->ProxyInfo().RoutingMark, 7);
  EXPECT_TRUE(d->ProxyInfo().TFO);
  EXPECT_EQ(NewRejectWithOption({"no"})->Type(), constant::AdapterType::kReject);
}

}  // namespace
}  // namespace tarvok::adapter::outbound
