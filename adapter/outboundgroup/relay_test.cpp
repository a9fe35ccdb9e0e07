/*
 * Checks the relay group mostly against fake members that write each dial to a shared journal
 * instead of opening sockets. RelayOf puts the members into one provider, Target gives the
 * destination, and the dial runs on the Worker's executor. The journal then shows which hop was
 * asked for which address, and Chains() what the connection recorded on its way. The case with
 * only direct members needs a real listener, since DIRECT dials the network.
 */
#include "adapter/outboundgroup/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"

namespace tarvok::adapter::outboundgroup {
namespace {

using common::net::testing::Await;
using common::net::testing::Worker;
using testing::FakeMember;
using testing::FakeProvider;
using testing::Journal;

// Hidden is set and the icon left alone, which is what the JSON checks at the end expect to read
// back.
std::shared_ptr<Relay> RelayOf(std::vector<ProxyPtr> members) {
  GroupCommonOption o;
  o.Name = "relay";
  o.Hidden = true;
  return NewRelay(o, {std::make_shared<FakeProvider>(
                         "relay", std::move(members), constant::provider::VehicleType::kCompatible)});
}

std::shared_ptr<constant::Metadata> Target() {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "dest.test";
  m->DstPort = 443;
  return m;
}

TEST(Relay, TwoAndThreeHops) {
  Worker w;
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> journal;
    constant::Chain chain;
  };
  // The journal runs from the last hop to the first, because a fake member writes its line before
  // it asks its dialer. With A, B, C: C is asked for dest.test:443 and needs C.test:1, so B is
  // asked for that and needs B.test:1, which A dials plainly.
  const Case cases[] = {
      {{"A", "B"},
       {"B via dialer to dest.test:443", "A dial B.test:1"},
       {"B", "A", "relay"}},
      {{"A", "B", "C"},
       {"C via dialer to dest.test:443", "B via dialer to C.test:1", "A dial B.test:1"},
       {"C", "B", "A", "relay"}},
  };
  for (const auto& c : cases) {
    auto journal = std::make_shared<Journal>();
    std::vector<ProxyPtr> members;
    for (const auto& n : c.names) members.push_back(std::make_shared<FakeMember>(n, journal));
    auto relay = RelayOf(members);
    auto conn = Await(w.ex(), relay->DialContext({}, Target()));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ(journal->Lines(), c.journal);
    EXPECT_EQ((*conn)->Chains(), c.chain);
    EXPECT_EQ(relay->Addr(), c.names.back() + ".test:1");
  }
}

TEST(Relay, GroupsAreLookedThroughAndBuiltinsLeftOut) {
  Worker w;
  auto journal = std::make_shared<Journal>();
  auto x = std::make_shared<FakeMember>("X", journal);
  auto y = std::make_shared<FakeMember>("Y", journal);
  auto c = std::make_shared<FakeMember>("C", journal);
  GroupCommonOption so;
  so.Name = "S";
  auto sel = NewSelector(so, {std::make_shared<FakeProvider>("S", std::vector<ProxyPtr>{y, x})});
  // Y comes first and would be the default, so X in the journal proves that the relay followed the
  // choice.
  sel->ForceSet("X");
  auto s = adapter::NewProxy(sel);

  auto relay = RelayOf({s, c});
  auto conn = Await(w.ex(), relay->DialContext({}, Target()));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(journal->Lines(),
            (std::vector<std::string>{"C via dialer to dest.test:443", "X dial C.test:1"}));
  // The selector stands right after the member it was looked through to; it is recorded, yet it is
  // no hop of its own.
  EXPECT_EQ((*conn)->Chains(), (constant::Chain{"C", "X", "S", "relay"}));

  // DIRECT is no hop: A alone dials, and the relay is not in the chain.
  auto a = std::make_shared<FakeMember>("A", journal);
  auto direct = adapter::NewProxy(outbound::NewDirect());
  auto single = Await(w.ex(), RelayOf({direct, a})->DialContext({}, Target()));
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ((*single)->Chains(), (constant::Chain{"A"}));
  // The journal still holds the two lines of the first dial, hence the look at the last one.
  EXPECT_EQ(journal->Lines().back(), "A dial dest.test:443");
}

TEST(Relay, OnlyDirectMembersDialDirectly) {
  Worker w;
  auto ln = common::net::ListenTCP(w.ex(), common::net::Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(ln.has_value());
  auto relay = RelayOf({adapter::NewProxy(outbound::NewDirect()),
                        adapter::NewProxy(outbound::NewCompatible())});
  EXPECT_EQ(relay->Addr(), "");
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
  m->DstPort = (*ln)->Addr().Port();
  // No accept is pending here; the kernel completes the connection from the listen backlog, which
  // is enough for the dial to succeed.
  auto conn = Await(w.ex(), relay->DialContext({}, m));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ((*conn)->Chains(), (constant::Chain{"DIRECT"}));
  (void)(*conn)->Close();
  (void)(*ln)->Close();
}

TEST(Relay, HopErrorsAndUdpSupport) {
  Worker w;
  auto a = std::make_shared<FakeMember>("A");
  auto b = std::make_shared<FakeMember>("B");
  // The relay dials B, whose dialer goes through A, so A's error has to travel up through B. The
  // text is searched for, not compared, which leaves room for added context.
  a->fail_with = "first hop down";
  auto r = Await(w.ex(), RelayOf({a, b})->DialContext({}, Target()));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("first hop down"), std::string::npos);

  // A stays fixed from here while B, the last hop, varies. UDP over TCP is enough although B takes
  // only TCP through a dialer; with udp off it no longer helps; with uot off, B needs UDP through
  // the dialer.
  a->with_dialer = constant::NetWork::kAllNet;
  b->uot = true;
  EXPECT_TRUE(RelayOf({a, b})->SupportUDP());
  b->udp = false;
  EXPECT_FALSE(RelayOf({a, b})->SupportUDP());
  b->udp = true;
  b->uot = false;
  b->with_dialer = constant::NetWork::kTCP;
  EXPECT_FALSE(RelayOf({a, b})->SupportUDP()) << "B cannot carry UDP through a dialer";
  b->with_dialer = constant::NetWork::kUDP;
  EXPECT_TRUE(RelayOf({a, b})->SupportUDP());

  auto j = *RelayOf({a, b})->ToJSON();
  EXPECT_EQ(j["type"], "Relay");
  EXPECT_EQ(boost::json::serialize(j["all"]), R"(["A","B"])");
  EXPECT_EQ(j["hidden"], true);
  EXPECT_EQ(j["icon"], "");
}

}  // namespace
}  // namespace tarvok::adapter::outboundgroup
